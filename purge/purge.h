// The sweep itself: the folder walker, the file pass and the age rule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/call_limit.h"
#include "host/host.h"
#include "host/work_pool.h"

namespace oldsweep {

/// Fixed by the driver before the walk; read-only from then on.
struct RunSettings {
  std::string StartPath;  // ends with the host's separator
  std::string FileSpec;
  int32_t Days = 0;
  bool Quiet = false;
  bool DeleteFiles = true;
};

/// A file-name pattern: "*" any run of characters, "?" exactly one, letters in either case by
/// Unicode simple case folding. A name is read as UTF-8 in which a byte outside any valid
/// sequence is a character of its own and an encoded surrogate is one character, as the Windows
/// host hands over an unpaired one. A pattern ending in ".*" also matches a dotless name that the
/// part before it matches. A pattern holding a path separator matches nothing.
class Wildcard {
 public:
  /// `separator` is the host's: a pattern holding it, or "/", matches nothing.
  Wildcard(std::string_view pattern, char separator);
  bool Matches(std::string_view name) const;

 private:
  struct Parts {
    explicit Parts(std::string_view pattern);
    bool Match(std::string_view asciiName) const;
    bool Match(std::u32string_view foldedName) const;
    // The pattern cut at every star, each part as folded characters, U'?' standing for any one.
    std::vector<std::u32string> Split;
  };

  bool matchesNothing_;
  Parts whole_;
  std::optional<Parts> withoutDotStar_;
  // The name being matched as folded characters: one buffer for all names, as names come one at
  // a time.
  mutable std::u32string foldedName_;
};

class FileQueue;

/// What one run works with, and what it has to tell the driver at the end.
struct Sweep {
  Host& Services;
  const RunSettings& Settings;
  /// Workers for the calls on files; without them every call is made on the walk's thread.
  WorkPool* Workers = nullptr;
  /// How long a call on a file takes here, and how many pay to be in flight at once: it decides
  /// how the calls are handed to the workers.
  CallLimit FileCalls{};
  const Wildcard Pattern{Settings.FileSpec, Services.Separator()};
  /// The path of the folder being walked, ending with the separator. One buffer for the whole
  /// walk, so that a deep tree costs one path, not one per level.
  std::string Folder{};
  /// Bytes left for remembering the names of sub-folders that file passes passed over.
  size_t LaterFoldersBudget = 1024 * 1024;
  bool RemovalRefused = false;
  /// The files between their listing and their report; set by WalkFolder when there are workers.
  FileQueue* Queue = nullptr;
};

/// The files whose date lookups and removals run on the workers, from their listing to their
/// report. They are judged one by one in the order they were listed, each against today's date
/// read for it, and reported in that order, each line after its file's removal. Where removals are
/// reported, at most kRemovalWindow of them are under way or done without their line out.
class FileQueue {
 public:
  static constexpr size_t kRemovalWindow = 64;

  explicit FileQueue(Sweep& sweep);
  /// Lets go of what is still queued without starting anything more.
  ~FileQueue();
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  bool Empty() const { return batches_.empty(); }
  /// Makes room for one more folder's files among those held.
  void MakeRoomForFolder();
  /// Queues the file `entry` of the held `folder`, whose path is `path` (null in a quiet run).
  void Add(const std::shared_ptr<FolderFiles>& folder,
           const std::shared_ptr<const std::string>& path, const SearchEntry& entry);
  /// Hands the files added so far to the workers; the next ones start a batch of their own.
  void CloseBatch();
  /// Judges, settles and reports every queued file.
  void Finish();
  /// After a failure: starts nothing more, and reports every file settled, in listing order.
  void Abandon();

 private:
  struct Batch;
  // Times the dates read again right before removals.
  class SecondReadCost {
   public:
    void Record(std::chrono::nanoseconds took, CallLimit& calls);
    /// Whether second reads are still worth timing: they have not yet raised the floor.
    bool Timing() const { return !raised_.load(std::memory_order_relaxed); }
    /// Whether dates are still read again where just looked up: the first block of removals tells
    /// the cost at once, where the law's trials would tell it only once they come.
    bool Probing() const { return Timing() && made_.load(std::memory_order_relaxed) < kBlock; }

   private:
    static constexpr uint32_t kBlock = 8;
    std::atomic<uint32_t> made_{0};
    std::atomic<uint32_t> slow_{0};  // in the block under way
    std::atomic<bool> raised_{false};
  };

  bool JudgeNext(bool wait);
  bool ReportFront(bool wait);
  void HelpUntilDone(const Task& awaited);
  void StartSettling();
  void Post(std::shared_ptr<Task> step);
  void FollowLimit();
  void Advance();
  void Retire();
  void Report(const Batch& batch, size_t file);
  void FlushRemovals();

  Sweep& sweep_;
  WorkPool& workers_;
  CallLimit& calls_;
  SecondReadCost secondReads_;
  Lane& lane_;
  std::deque<std::shared_ptr<Batch>> batches_;
  std::shared_ptr<Batch> open_;  // the last batch, still taking files
  const size_t window_;          // files settling at once
  const bool readsDatesAgain_;   // before removals, where the host removes by name alone
  size_t judged_ = 0;            // the batches at the front that were judged
  size_t settling_ = 0;          // files found old enough, not yet reported
  size_t linesToFlush_ = 0;      // lines of removals written but not flushed
  size_t folders_ = 0;           // held folders among the queued batches
  size_t files_ = 0;
  size_t bytes_ = 0;
};

/// The sub-folders a file pass passed over, for the walker to enter after it. Their names are
/// remembered while the walk's budget lasts; past it, only that there were some, and the walker
/// reads them from the listing again, so that a folder holding any number of them costs bounded
/// memory, and the usual folder no second reading.
class LaterFolders {
 public:
  explicit LaterFolders(size_t& budget) : budget_(budget) {}
  ~LaterFolders() { Forget(); }
  LaterFolders(const LaterFolders&) = delete;
  LaterFolders& operator=(const LaterFolders&) = delete;

  void Note(std::string_view name);
  /// Some were met, but not all of them are remembered.
  bool Overflowed() const { return overflowed_; }
  /// The next one remembered, in listing order.
  std::optional<std::string_view> Next();
  void Forget();

 private:
  size_t& budget_;
  std::vector<std::string> names_;
  size_t bytes_ = 0;
  size_t next_ = 0;
  bool overflowed_ = false;
};

/// Walks `Folder` (ending with the separator) and, with `Recurse`, every folder below it.
void WalkFolder(Sweep& sweep, bool Recurse, const std::string& Folder);

/// The file pass over the folder `listing` lists, starting at its first plain entry `first`.
/// It takes the rest of the listing, and notes in `later` (when given) the sub-folders it passed
/// over there.
void PurgeFolder(Sweep& sweep, FolderSearch& listing, const SearchEntry& first,
                 LaterFolders* later);

/// Writes the line for a file judged old enough, found at `folder` + `name`, whose existence test
/// and removal came to `outcome`; none in a quiet run. True when the line tells of a removal, or
/// of one refused, and should leave at once.
bool ReportSettled(Sweep& sweep, std::string_view folder, std::string_view name,
                   Settlement outcome);

/// True when `name` matches `pattern` as a Wildcard.
bool MatchesWildcard(std::string_view pattern, std::string_view name, char separator = '\\');

/// "." and ".." stand for the folder itself and its parent, never for an entry to walk.
inline bool IsDotName(std::string_view name) {
  return name == "." || name == "..";
}

/// A count of days on which the difference of two dates is the number of days between them.
int64_t DayNumber(const CivilDate& date);

/// The age rule: a file dated `fileDay` qualifies on `today` when it is at least `days` old.
bool IsOldEnough(int64_t fileDay, int64_t today, int32_t days);

/// The age rule as a file was judged by it, on the day `today`, for the host to apply again.
class OldEnoughOn final : public AgeRule {
 public:
  OldEnoughOn(int64_t today, int32_t days) : today_(today), days_(days) {}
  bool Qualifies(const CivilDate& written) const override {
    return IsOldEnough(DayNumber(written), today_, days_);
  }

 private:
  int64_t today_;
  int32_t days_;
};

}  // namespace oldsweep
