#include "purge/purge.h"

namespace oldsweep {
namespace {

// Bounds on what waits in the queue: read-ahead is held in bytes, and in folders, each of which
// holds a descriptor or handle.
constexpr size_t kMostQueuedFiles = 4096;
constexpr size_t kMostQueuedBytes = 1024 * 1024;
constexpr size_t kMostHeldFolders = 16;

}  // namespace

struct FileQueue::File : Task {
  File(const std::shared_ptr<HeldFolder>& folder, const std::shared_ptr<const std::string>& path,
       const SearchEntry& entry, bool remove)
      : Folder(folder),
        Path(path),
        Name(entry.Name),
        ListedId(entry.ListedId),
        ListedWriteTime(entry.ListedWriteTime),
        Remove(remove) {}

  SearchEntry Entry() const { return {Name, false, ListedId, ListedWriteTime}; }
  size_t Cost() const { return sizeof(File) + Name.size(); }

  // A file is first looked up for its date; once judged old enough, it is settled.
  void Run() override {
    if (Settling) {
      Outcome = Folder->Settle(Entry(), Remove);
    } else {
      Written = Folder->LastWriteDate(Entry());
    }
  }

  std::shared_ptr<HeldFolder> Folder;
  const std::shared_ptr<const std::string> Path;
  const std::string Name;
  const uint64_t ListedId;
  const int64_t ListedWriteTime;
  const bool Remove;
  bool Settling = false;
  bool Ran = true;
  std::optional<CivilDate> Written;
  Settlement Outcome = Settlement::Missing;
};

FileQueue::FileQueue(Sweep& sweep) : sweep_(sweep), workers_(*sweep.Workers) {}

FileQueue::~FileQueue() {
  for (const std::shared_ptr<File>& file : files_) workers_.Withdraw(*file);
}

void FileQueue::MakeRoomForFolder() {
  while (folders_ >= kMostHeldFolders) Retire();
}

void FileQueue::Add(const std::shared_ptr<HeldFolder>& folder,
                    const std::shared_ptr<const std::string>& path, const SearchEntry& entry) {
  auto file = std::make_shared<File>(folder, path, entry, sweep_.Settings.DeleteFiles);
  if (files_.empty() || files_.back()->Folder != folder) ++folders_;
  bytes_ += file->Cost();
  files_.push_back(file);
  workers_.Post(std::move(file));
  Advance();
  while (files_.size() > kMostQueuedFiles || bytes_ > kMostQueuedBytes) Retire();
}

void FileQueue::Finish() {
  while (!files_.empty()) {
    Advance();
    if (!files_.empty()) Retire();
  }
  FlushRemovals();
}

void FileQueue::Abandon() {
  for (const std::shared_ptr<File>& file : files_) file->Ran = workers_.Withdraw(*file);
  try {
    for (; judged_ > 0; --judged_) {
      const File& file = *files_.front();
      if (file.Settling) {
        if (!file.Ran) break;
        Report(file);
      }
      files_.pop_front();
    }
    FlushRemovals();
  } catch (const OutputFailed&) {
    // Nothing more can be told.
  }
  files_.clear();
}

// Moves on as far as the results at hand allow, waiting for none.
void FileQueue::Advance() {
  while (ReportFront(false) || JudgeNext(false)) {
  }
  FlushRemovals();
}

// The front file leaves the queue, waited for as far as needed.
void FileQueue::Retire() {
  if (judged_ == 0) JudgeNext(true);
  ReportFront(true);
  FlushRemovals();
}

bool FileQueue::JudgeNext(bool wait) {
  if (judged_ == files_.size()) return false;
  // Lines of removals leave before more removals start, so that no more than the window can be
  // without their line.
  if (settling_ + linesToFlush_ >= kRemovalWindow) {
    if (linesToFlush_ == 0) return false;
    FlushRemovals();
  }
  const std::shared_ptr<File>& file = files_[judged_];
  if (!file->Done()) {
    if (!wait) return false;
    HelpUntilDone(*file);
  }
  workers_.Await(*file);
  ++judged_;
  if (!file->Written) return true;
  Host& host = sweep_.Services;
  if (!IsOldEnough(DayNumber(*file->Written), DayNumber(host.Today()), sweep_.Settings.Days)) {
    return true;
  }
  file->Settling = true;
  ++settling_;
  // An existence test alone is quick where calls are: not worth a worker.
  if (file->Remove || workers_.Slow()) {
    workers_.Post(file);
  } else {
    workers_.RunHere(*file);
  }
  return true;
}

// Where calls are quick, the walk's thread takes on the files queued last while it waits for
// the first, so that it and the workers do not reach for the same ones. Where they are round
// trips, there are workers enough, and the walk stays free to take the result.
void FileQueue::HelpUntilDone(const Task& awaited) {
  if (workers_.Slow()) return;
  for (size_t next = files_.size(); next > judged_ + 1 && !awaited.Done(); --next) {
    workers_.TryRun(*files_[next - 1]);
  }
}

bool FileQueue::ReportFront(bool wait) {
  if (judged_ == 0) return false;
  const std::shared_ptr<File>& file = files_.front();
  if (file->Settling) {
    if (!file->Done() && !wait) return false;
    workers_.Await(*file);
    --settling_;
    Report(*file);
  }
  bytes_ -= file->Cost();
  // The workers may still hold the file a while; its folder goes now.
  const std::shared_ptr<HeldFolder> folder = std::move(file->Folder);
  files_.pop_front();
  --judged_;
  if (files_.empty() || files_.front()->Folder != folder) --folders_;
  return true;
}

void FileQueue::Report(const File& file) {
  const std::string_view folder = file.Path ? std::string_view(*file.Path) : std::string_view();
  if (ReportSettled(sweep_, folder, file.Name, file.Outcome)) ++linesToFlush_;
}

void FileQueue::FlushRemovals() {
  if (linesToFlush_ == 0) return;
  linesToFlush_ = 0;
  sweep_.Services.Flush();
}

}  // namespace oldsweep
