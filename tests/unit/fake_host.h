// An in-memory host for the sweep: a tree whose listing order the test chooses, a clock the test
// sets, injected faults, and a record of what was removed and written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"

namespace oldsweep::testing {

struct FakeEntry {
  std::string Name;
  bool IsFolder = false;
  std::optional<CivilDate> Written;  // empty: a date the host cannot express
};

// Hosts are copied and assigned whole in the tests; what guards them starts afresh in a copy.
struct Counter : std::atomic<int> {
  Counter() : std::atomic<int>(0) {}
  Counter(const Counter& other) : std::atomic<int>(other.load()) {}
  Counter& operator=(const Counter& other) {
    store(other.load());
    return *this;
  }
};
struct FreshMutex : std::mutex {
  FreshMutex() = default;
  FreshMutex(const FreshMutex&) {}
  FreshMutex& operator=(const FreshMutex&) { return *this; }
};

/// A server behind the calls on files: it works on `AtOnce` calls at a time, each for `Service`;
/// the others wait their turn.
class FakeServer {
 public:
  FakeServer(size_t atOnce, std::chrono::microseconds service)
      : atOnce_(atOnce), service_(service) {}
  void Serve();
  /// Calls at the server, waiting or served, on average from the first call's arrival to the
  /// last one's end.
  double MeanInFlight();

 private:
  using Clock = std::chrono::steady_clock;
  const size_t atOnce_;
  const std::chrono::microseconds service_;
  std::mutex mutex_;
  std::condition_variable turn_;
  size_t serving_ = 0;
  uint64_t nextTicket_ = 0;
  uint64_t nextServed_ = 0;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
  Clock::duration atServer_{};
};

/// The host's calls that the fake can make throw.
enum class FakeCall { Next, LastWriteDate, Settle };

/// What a host call that fails at run time throws: a std::runtime_error, as the hosts' own are,
/// of a type of its own, so that a test tells it from any other error.
struct HostCallFailed : std::system_error {
  HostCallFailed() : std::system_error(std::make_error_code(std::errc::io_error)) {}
};

/// Faults, each keyed by full path; a test may set them one by one on the host or all at once.
struct FakeFaults {
  std::set<std::string> GoneBeforeExistenceTest;
  std::set<std::string> GoneBeforeRemoval;
  std::set<std::string> RefusedRemovals;
  /// Files still there that the existence test cannot open, for a reason other than their absence.
  std::set<std::string> Unreachable;
  /// Files written again after their date was looked up: a removal finds this date instead.
  std::map<std::string, CivilDate> WrittenAgain;
  /// The listing of this folder fails after yielding this many entries.
  std::map<std::string, size_t> ListingFailsAfter;
  /// These calls throw HostCallFailed: a listing's Next as it comes to the entry at the path, or
  /// the lookup of the file's date, or its settlement.
  std::set<std::pair<FakeCall, std::string>> FailingCalls;
  /// Standard output fails when the line with this index (counting from 0) is written out.
  std::optional<size_t> OutputFailsAtLine;
  /// Held folders settle these files only after a long while; one among FailingCalls fails then.
  std::set<std::string> SlowSettles;
  /// Held folders run out of memory settling these files.
  std::set<std::string> OutOfMemoryAt;
};

class FakeHost : public Host, public FakeFaults {
 public:
  /// Adds a folder (its path ends with '/') with its entries in listing order; sub-folders
  /// must be added on their own too.
  void AddFolder(const std::string& path, std::vector<FakeEntry> entries);

  /// Listings hold their folders for the workers; otherwise every call is made on the walk's
  /// thread.
  bool HoldsFolders = false;
  /// Each call on a held folder first sleeps for a time drawn up to this, to shake the timing.
  std::chrono::microseconds MostDelay{0};
  /// Settle reads a file's date again before removing it, as the Windows host does; otherwise it
  /// removes by name alone, as the Linux host does, and a date read again is the one WrittenAgain
  /// gives.
  bool ChecksDates = true;
  /// Where set, every call on a file is served by it, held or not.
  std::shared_ptr<FakeServer> Server;
  /// Today's date, asked afresh for every call; the argument counts the calls from 0.
  std::function<CivilDate(int)> Clock = [](int) { return CivilDate{2026, 12, 15}; };

  // What happened, in order: "remove <path>", "flush", and the lines as written out.
  std::vector<std::string> Events;
  std::vector<std::string> Removed;
  std::vector<std::string> Output;              // lines that reached standard output
  std::vector<std::string> FoldersListed;       // every listing asked for, in order
  std::vector<std::string> RemovalAccessAsked;  // existence tests made ahead of a removal
  // Folders held, and the most of them there were at once.
  Counter HeldFolders;
  Counter MostHeldFolders;
  // The bytes of the paths of the folders held, and the most at once.
  Counter HeldPathBytes;
  Counter MostHeldPathBytes;
  Counter DatesLookedUp;
  /// Of those, the ones looked up on the thread that made the host: the walk's, in a run.
  Counter DatesLookedUpByTheWalk;
  /// Of those, the ones of a file looked up before.
  Counter DatesReadAgain;
  // Removals under way at once: the most in any one folder, and the most in all.
  Counter MostRemovalsInOneFolder;
  Counter MostRemovalsAtOnce;
  /// The most dates looked up ahead of the file being judged.
  int MostDatesAhead = 0;

  std::vector<std::string> Arguments() override { return {}; }
  std::string CurrentFolder() override { return "/cwd"; }
  char Separator() const override { return '/'; }
  bool ChecksDateOnRemoval() const override { return ChecksDates; }
  std::unique_ptr<FolderSearch> SearchFolder(const std::string& path) override;
  std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch& parent,
                                                std::string_view name) override;
  CivilDate Today() override;
  void WriteLine(std::initializer_list<std::string_view> pieces) override;
  void Flush() override;

  /// Throws HostCallFailed where the call on `path` is among FailingCalls.
  void FailIf(FakeCall call, const std::string& path) const;

 private:
  friend class FakeFolderFiles;
  std::optional<CivilDate> DateIn(const std::string& folder, std::string_view name) const;
  Removal RemoveIn(const std::string& folder, std::string_view name);
  /// Whether the file at `path`, dated `listed` when looked up, still qualifies for its removal.
  bool StillQualifies(const std::string& path, std::optional<CivilDate> listed,
                      const AgeRule& qualifies) const;
  void Delay();
  /// Whether `path` was looked up before; from now on it was.
  bool LookedUpBefore(const std::string& path);
  /// Counts a removal in `folder` as under way for the life of what it returns.
  std::shared_ptr<void> RemovalUnderWay(const std::string& folder);

  std::thread::id maker_ = std::this_thread::get_id();
  FreshMutex mutex_;  // guards what calls from the workers record
  std::map<std::string, int> removalsUnderWay_;
  std::set<std::string> lookedUp_;
  int allRemovalsUnderWay_ = 0;
  std::map<std::string, std::vector<FakeEntry>> folders_;
  std::vector<std::string> pending_;
  int clockReads_ = 0;
};

}  // namespace oldsweep::testing
