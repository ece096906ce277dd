// Descriptors, pipes and owners, for cases that arrange processes and files by hand.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace oldsweep::e2e {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int Get() const { return fd_; }
  void Reset();

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd Read;
  Fd Write;
};

/// Both ends close on exec. Throws SetupError.
Pipe MakePipe();

struct Owner {
  uid_t User;
  gid_t Group;
};

inline constexpr Owner kRoot{0, 0};

/// The user "nobody". Throws SetupError where there is none.
Owner Nobody();

/// Gives `path` itself, never a link's target, to `owner`. Throws SetupError.
void SetOwner(const std::filesystem::path& path, Owner owner);

/// Every folder from `folder` up lets other users pass.
bool OthersCanEnter(std::filesystem::path folder);

/// A copy of `program` that other users may run, wherever the build lies (a clone under root's
/// 0700 home, say): made once per program in a folder of its own under the temporary folder, and
/// gone when the test program ends. Throws SetupError where others cannot reach that folder.
std::filesystem::path CopyForOtherUsers(const std::filesystem::path& program);

/// `library` as LD_PRELOAD takes it: the loader splits that list at blanks and colons, so a
/// library whose path holds one (a clone in a folder with a blank in its name) is copied.
std::string Preloadable(const std::filesystem::path& library);

/// The tool for runs that need no preloaded clock: the binary that ships, where one is built.
#ifdef OLDSWEEP_BINARY
inline constexpr const char* kRealClockBinary = OLDSWEEP_BINARY;
#else
inline constexpr const char* kRealClockBinary = OLDSWEEP_DYNAMIC_BINARY;
#endif

/// The path of the program `name` in the usual folders of programs, if it is there.
std::optional<std::string> FindProgram(const std::string& name);

/// The time `days` whole days before now on the real clock, for trees that runs on it judge.
inline time_t RealDaysAgo(int days) {
  return time(nullptr) - static_cast<time_t>(days) * 24 * 60 * 60;
}

}  // namespace oldsweep::e2e
