#include "unix_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "setup_error.h"

namespace oldsweep::e2e {
namespace {

namespace fs = std::filesystem;

class CopiesForOtherUsers {
 public:
  ~CopiesForOtherUsers() {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  fs::path For(const fs::path& program) {
    const fs::path source = fs::absolute(program);
    if (const auto known = copies_.find(source); known != copies_.end()) return known->second;
    if (folder_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "oldsweep-e2e-bin-XXXXXX").string();
      RequireCall(mkdtemp(pattern.data()) != nullptr, "create a temporary folder " + pattern);
      folder_ = pattern;
      RequireCall(chmod(pattern.c_str(), 0755) == 0, "open " + pattern + " to all");
    }
    Require(OthersCanEnter(folder_),
            "other users cannot reach " + folder_.string() + ": point TMPDIR at a folder they can");
    const fs::path copy = folder_ / std::to_string(copies_.size()) / source.filename();
    std::error_code error;
    fs::create_directory(copy.parent_path(), error);
    if (!error) fs::copy_file(source, copy, error);
    Require(!error, "copy " + source.string() + " to " + copy.string() + ": " + error.message());
    RequireCall(chmod(copy.parent_path().c_str(), 0755) == 0 && chmod(copy.c_str(), 0755) == 0,
                "let other users run " + copy.string());
    copies_.emplace(source, copy);
    return copy;
  }

 private:
  fs::path folder_;
  std::map<fs::path, fs::path> copies_;
};

}  // namespace

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Pipe MakePipe() {
  int ends[2];
  RequireCall(pipe2(ends, O_CLOEXEC) == 0, "create a pipe");
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Owner Nobody() {
  const passwd* nobody = getpwnam("nobody");
  Require(nobody != nullptr, "there is no user 'nobody'");
  return {nobody->pw_uid, nobody->pw_gid};
}

void SetOwner(const std::filesystem::path& path, Owner owner) {
  RequireCall(lchown(path.c_str(), owner.User, owner.Group) == 0, "chown " + path.string());
}

bool OthersCanEnter(std::filesystem::path folder) {
  for (;; folder = folder.parent_path()) {
    struct stat info;
    RequireCall(stat(folder.c_str(), &info) == 0, "stat " + folder.string());
    if ((info.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

std::filesystem::path CopyForOtherUsers(const std::filesystem::path& program) {
  static CopiesForOtherUsers copies;
  return copies.For(program);
}

std::string Preloadable(const std::filesystem::path& library) {
  const auto splits = [](const std::string& path) {
    return path.find_first_of(" :") != std::string::npos;
  };
  if (!splits(library.string())) return library.string();
  const std::string copy = CopyForOtherUsers(library).string();
  Require(!splits(copy), "no path for " + library.string() + " that LD_PRELOAD takes: " + copy);
  return copy;
}

std::optional<std::string> FindProgram(const std::string& name) {
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    if (access(path.c_str(), X_OK) == 0) return path.string();
  }
  return std::nullopt;
}

}  // namespace oldsweep::e2e
