#include <chrono>
#include <thread>

#include "purge/purge.h"

namespace oldsweep {
namespace {

// Bounds on what waits in the queue: read-ahead is held in bytes, and in folders, each of which
// holds a descriptor or handle.
constexpr size_t kMostQueuedFiles = 4096;
constexpr size_t kMostQueuedBytes = 1024 * 1024;
constexpr size_t kMostHeldFolders = 64;
// Files go to the workers a batch at a time, all of one folder: where calls are quick, many, so
// that handing them over costs little beside the calls; where calls are round trips, one, so that
// each has a worker of its own. A batch being settled counts whole against the removal window.
constexpr size_t kQuickBatch = 32;
static_assert(2 * kQuickBatch <= FileQueue::kRemovalWindow);
// Where calls are quick and the workers fall behind, an idle worker is woken, or failing one, the
// walk's thread takes batches on itself.
constexpr size_t kMostBacklog = 2;

// Where a file's date was looked up on this thread with no step run here since, and only a
// moment ago, its removal needs no second lookup: so the walk makes it, as it makes its own, when
// it runs what is queued itself. Counts the steps each thread ran.
thread_local uint64_t stepsRunHere = 0;
constexpr auto kJustNow = std::chrono::milliseconds(20);

// A folder's path is kept once for all its files, and counts once: in a deep tree it is long.
size_t PathCost(const std::shared_ptr<const std::string>& path) {
  return path ? path->size() : 0;
}

}  // namespace

// The files of one folder handed over together: first their dates are looked up, then, once
// the walk has judged them, those old enough are settled. Each step is a task of its own.
struct FileQueue::Batch {
  struct File {
    size_t NameStart;
    size_t NameLength;
    uint64_t ListedId;
    int64_t ListedWriteTime;
    std::optional<CivilDate> Written;
    int64_t JudgedOn = 0;  // today's day number when it was judged
    bool Settling = false;
    Settlement Outcome = Settlement::Missing;
  };
  struct LookUpStep final : Task {
    explicit LookUpStep(Batch& batch) : Of(batch) {}
    void Run() override { Of.LookUpDates(); }
    Batch& Of;
  };
  struct SettleStep final : Task {
    explicit SettleStep(Batch& batch) : Of(batch) {}
    void Run() override { Of.Settle(); }
    Batch& Of;
  };

  Batch(const std::shared_ptr<FolderFiles>& folder, const std::shared_ptr<const std::string>& path,
        const RunSettings& settings, CallLimit& calls, SecondReadCost& secondReads,
        bool readsDatesAgain)
      : Folder(folder),
        Path(path),
        Calls(calls),
        SecondReads(secondReads),
        ReadsDatesAgain(readsDatesAgain),
        Days(settings.Days),
        Remove(settings.DeleteFiles) {}

  void Add(const SearchEntry& entry) {
    Files.push_back({Names.size(), entry.Name.size(), entry.ListedId, entry.ListedWriteTime, {}});
    Names.append(entry.Name);
  }
  std::string_view Name(const File& file) const {
    return std::string_view(Names).substr(file.NameStart, file.NameLength);
  }
  SearchEntry Entry(const File& file) const {
    return {Name(file), false, file.ListedId, file.ListedWriteTime};
  }
  size_t Cost() const { return sizeof(Batch) + Names.size() + Files.size() * sizeof(File); }
  /// For the pool: the task keeps its batch alive while the pool holds it.
  static std::shared_ptr<Task> Share(const std::shared_ptr<Batch>& batch, Task& step) {
    return std::shared_ptr<Task>(batch, &step);
  }

  void LookUpDates() {
    const auto end = Timed(Files.size(), [this] {
      for (File& file : Files) file.Written = Folder->LastWriteDate(Entry(file));
    });
    LookedUpBy = std::this_thread::get_id();
    LookedUpAt = end;
    StepAfterLookUp = ++stepsRunHere;
  }
  void Settle() {
    const bool readAgain = ReadsDatesAgain && (!LookedUpJustNow() || SecondReads.Probing());
    ++stepsRunHere;
    // A date read again counts as part of its removal: it gains nothing of its own, and counted as
    // a call it would make a second in flight seem to pay.
    Timed(Settling, [this, readAgain] {
      for (File& file : Files) {
        if (file.Settling) file.Outcome = SettleFile(file, readAgain);
      }
    });
  }
  // The file may have been written again since its date was looked up: where the host removes by
  // name alone, the date is read again right before.
  Settlement SettleFile(const File& file, bool readAgain) {
    const OldEnoughOn qualifies(file.JudgedOn, Days);
    if (readAgain) {
      const std::optional<CivilDate> written = ReadDateAgain(file);
      if (!written) return Settlement::Missing;
      if (!qualifies.Qualifies(*written)) return Settlement::Young;
    }
    return Folder->Settle(Entry(file), Remove, qualifies);
  }
  // Timed only while the cost of a second read is still to be told.
  std::optional<CivilDate> ReadDateAgain(const File& file) {
    if (!SecondReads.Timing()) return Folder->LastWriteDate(Entry(file));
    const auto start = std::chrono::steady_clock::now();
    std::optional<CivilDate> written = Folder->LastWriteDate(Entry(file));
    SecondReads.Record(std::chrono::steady_clock::now() - start, Calls);
    return written;
  }
  // Of several files, all but the last were looked up a few calls before: only one stands as the
  // walk's own.
  bool LookedUpJustNow() const {
    return Files.size() == 1 && LookedUpBy == std::this_thread::get_id() &&
           StepAfterLookUp == stepsRunHere &&
           std::chrono::steady_clock::now() - LookedUpAt < kJustNow;
  }
  template <typename MakeCalls>
  std::chrono::steady_clock::time_point Timed(size_t calls, MakeCalls makeCalls) {
    const auto start = std::chrono::steady_clock::now();
    makeCalls();
    const auto end = std::chrono::steady_clock::now();
    Calls.Record(end - start, calls);
    return end;
  }

  std::shared_ptr<FolderFiles> Folder;
  const std::shared_ptr<const std::string> Path;
  CallLimit& Calls;
  SecondReadCost& SecondReads;
  const bool ReadsDatesAgain;  // before removals: the host removes by name alone
  std::string Names;
  std::vector<File> Files;
  LookUpStep LookUps{*this};
  SettleStep Settlements{*this};
  size_t Settling = 0;
  std::thread::id LookedUpBy;
  std::chrono::steady_clock::time_point LookedUpAt;
  uint64_t StepAfterLookUp = 0;
  const int32_t Days;
  const bool Remove;
  bool SettleWaits = false;  // judged, its settling not yet handed over
};

// A quiet run or a test run has no removal line to lose: there, the bounds on what is queued are
// bound enough, and a window would only hold the removals back (held to it, a quiet removal from
// a warm wide tree took about twice as long).
FileQueue::FileQueue(Sweep& sweep)
    : sweep_(sweep),
      workers_(*sweep.Workers),
      calls_(sweep.FileCalls),
      lane_(workers_.AddLane()),
      window_(sweep.Settings.DeleteFiles && !sweep.Settings.Quiet ? kRemovalWindow
                                                                  : kMostQueuedFiles),
      readsDatesAgain_(sweep.Settings.DeleteFiles && !sweep.Services.ChecksDateOnRemoval()) {}

FileQueue::~FileQueue() {
  for (const std::shared_ptr<Batch>& batch : batches_) {
    workers_.Withdraw(batch->LookUps);
    workers_.Withdraw(batch->Settlements);
  }
}

void FileQueue::MakeRoomForFolder() {
  CloseBatch();
  while (folders_ >= kMostHeldFolders) Retire();
}

void FileQueue::Add(const std::shared_ptr<FolderFiles>& folder,
                    const std::shared_ptr<const std::string>& path, const SearchEntry& entry) {
  if (open_ && open_->Folder != folder) CloseBatch();
  if (!open_) {
    if (batches_.empty() || batches_.back()->Folder != folder) {
      ++folders_;
      bytes_ += PathCost(path);
    }
    open_ = std::make_shared<Batch>(folder, path, sweep_.Settings, calls_, secondReads_,
                                    readsDatesAgain_);
    batches_.push_back(open_);
    bytes_ += open_->Cost();
  }
  const size_t costBefore = open_->Cost();
  open_->Add(entry);
  bytes_ += open_->Cost() - costBefore;
  ++files_;
  if (open_->Files.size() >= (calls_.Slow() ? 1 : kQuickBatch)) CloseBatch();
  Advance();
  while (files_ > kMostQueuedFiles || bytes_ > kMostQueuedBytes) Retire();
}

void FileQueue::CloseBatch() {
  if (!open_) return;
  const std::shared_ptr<Batch> batch = std::move(open_);
  Post(Batch::Share(batch, batch->LookUps));
  if (workers_.Backlog() > kMostBacklog && !calls_.Slow() && !workers_.WakeIdleWorker()) {
    workers_.TryRun(batch->LookUps);
  }
}

// Where calls are round trips, each batch gets a worker of its own, as many at once as the
// measure of the calls finds to pay.
void FileQueue::Post(std::shared_ptr<Task> step) {
  if (!calls_.Slow()) {
    workers_.Post(std::move(step), Dispatch::Quick);
    return;
  }
  FollowLimit();
  workers_.Post(std::move(step), Dispatch::RoundTrip, &lane_);
}

// What is queued already runs by the limit as it stands now, not as it stood when it was posted.
// With one call in flight the walk makes it: the workers take none, and the walk runs what is
// queued as it comes to it.
void FileQueue::FollowLimit() {
  lane_.Limit(calls_.OnWorkers());
}

void FileQueue::Finish() {
  CloseBatch();
  FollowLimit();
  while (!batches_.empty()) {
    Advance();
    if (!batches_.empty()) Retire();
  }
  FlushRemovals();
}

// Allocates nothing itself: it may follow memory running out. Every batch is stopped before any is
// reported, and a file never settled keeps the outcome Missing, which has no line. A batch that
// never started holds back none after it: a worker that had taken it may not yet have started it
// when another worker started a later one.
void FileQueue::Abandon() {
  open_.reset();
  for (const std::shared_ptr<Batch>& batch : batches_) {
    workers_.Withdraw(batch->LookUps);
    workers_.Withdraw(batch->Settlements);
  }
  try {
    for (const std::shared_ptr<Batch>& batch : batches_) {
      for (size_t file = 0; file < batch->Files.size(); ++file) Report(*batch, file);
    }
    FlushRemovals();
  } catch (const OutputFailed&) {
    // Nothing more can be told.
  }
  batches_.clear();
}

// Moves on as far as the results at hand allow, waiting for none.
void FileQueue::Advance() {
  FollowLimit();
  while (ReportFront(false) || JudgeNext(false)) {
  }
  StartSettling();
  FlushRemovals();
}

// The front batch leaves the queue, waited for as far as needed.
void FileQueue::Retire() {
  CloseBatch();
  FollowLimit();
  while (judged_ == 0 && !batches_.empty()) {
    if (!JudgeNext(true)) FlushRemovals();
  }
  while (ReportFront(true)) {
  }
  FlushRemovals();
}

bool FileQueue::JudgeNext(bool wait) {
  if (judged_ == batches_.size() || batches_[judged_] == open_) return false;
  const std::shared_ptr<Batch>& batch = batches_[judged_];
  // Lines of removals leave before more removals start, so that no more than the window can be
  // without their line.
  if (settling_ + batch->Files.size() + linesToFlush_ > window_) {
    if (linesToFlush_ == 0 || settling_ + batch->Files.size() > window_) return false;
    FlushRemovals();
  }
  if (!batch->LookUps.Done()) {
    if (!wait) return false;
    HelpUntilDone(batch->LookUps);
  }
  workers_.Await(batch->LookUps);
  ++judged_;
  Host& host = sweep_.Services;
  for (Batch::File& file : batch->Files) {
    if (!file.Written) continue;
    file.JudgedOn = DayNumber(host.Today());
    if (IsOldEnough(DayNumber(*file.Written), file.JudgedOn, sweep_.Settings.Days)) {
      file.Settling = true;
      ++batch->Settling;
    }
  }
  if (batch->Settling == 0) return true;
  settling_ += batch->Settling;
  // An existence test alone is quick where calls are: not worth a worker.
  if (!batch->Remove && !calls_.Slow()) {
    workers_.RunHere(batch->Settlements);
    return true;
  }
  batch->SettleWaits = true;
  StartSettling();
  return true;
}

// Removals from one folder wait for each other in the file system, which holds the folder for
// each: they go one batch at a time. More at once would only keep workers waiting there, and the
// wait would pass for a queue at the server, as if no more calls in flight could pay.
void FileQueue::StartSettling() {
  const FolderFiles* busy = nullptr;
  for (size_t i = 0; i < judged_; ++i) {
    Batch& batch = *batches_[i];
    if (batch.SettleWaits && batch.Folder.get() != busy) {
      batch.SettleWaits = false;
      // Removals from the folder being listed would hold up its listing in the file system:
      // where calls are quick, the walk's thread makes them between its reads.
      if (!calls_.Slow() && batch.Folder == batches_.back()->Folder) {
        workers_.RunHere(batch.Settlements);
      } else {
        Post(Batch::Share(batches_[i], batch.Settlements));
      }
    }
    if (batch.Settling > 0 && !batch.SettleWaits && !batch.Settlements.Done()) {
      busy = batch.Folder.get();
    }
  }
}

// Where calls are quick, the walk's thread takes on the batches queued last while it waits for
// the first, so that it and the workers do not reach for the same ones. Where they are round
// trips, there are workers enough, and the walk stays free to take the result.
void FileQueue::HelpUntilDone(const Task& awaited) {
  if (calls_.Slow()) return;
  for (size_t next = batches_.size(); next > judged_ + 1 && !awaited.Done(); --next) {
    if (batches_[next - 1] != open_) workers_.TryRun(batches_[next - 1]->LookUps);
  }
}

bool FileQueue::ReportFront(bool wait) {
  if (judged_ == 0) return false;
  const std::shared_ptr<Batch>& batch = batches_.front();
  if (batch->Settling > 0) {
    if (batch->SettleWaits) StartSettling();
    if (!batch->Settlements.Done() && !wait) return false;
    workers_.Await(batch->Settlements);
  }
  for (size_t file = 0; file < batch->Files.size(); ++file) Report(*batch, file);
  settling_ -= batch->Settling;
  bytes_ -= batch->Cost();
  files_ -= batch->Files.size();
  // The workers may still hold the batch a while; its folder goes now.
  const std::shared_ptr<FolderFiles> folder = std::move(batch->Folder);
  const size_t pathCost = PathCost(batch->Path);
  batches_.pop_front();
  --judged_;
  if (batches_.empty() || batches_.front()->Folder != folder) {
    --folders_;
    bytes_ -= pathCost;
  }
  return true;
}

void FileQueue::Report(const Batch& batch, size_t index) {
  const Batch::File& file = batch.Files[index];
  if (!file.Settling) return;
  const std::string_view folder = batch.Path ? std::string_view(*batch.Path) : std::string_view();
  if (ReportSettled(sweep_, folder, batch.Name(file), file.Outcome)) ++linesToFlush_;
}

void FileQueue::FlushRemovals() {
  if (linesToFlush_ == 0) return;
  linesToFlush_ = 0;
  sweep_.Services.Flush();
}

}  // namespace oldsweep
