#include <chrono>

#include "purge/purge.h"

namespace oldsweep {
namespace {

// While calls are quick and no file waits in the queue, this many files of a folder are
// considered right as they are listed: a folder of a few files is not worth handing over.
constexpr size_t kFilesConsideredAtOnce = 4;

constexpr std::string_view kTestModeTail = "  ** TESTMODE - nothing deleted **";

// Where calls are slow each one is timed, as the measure of how many pay to be in flight counts
// every call. Where they are quick one lookup a folder tells the measure enough: two clock reads a
// file would cost a chain of small folders more than the measure is worth.
template <typename Call>
auto Timed(Sweep& sweep, bool timed, Call call) {
  if (!sweep.Workers || !timed) return call();
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  sweep.FileCalls.Record(std::chrono::steady_clock::now() - start);
  return result;
}

void ConsiderFile(Sweep& sweep, FolderFiles& files, const SearchEntry& entry, bool firstHere) {
  const bool slow = sweep.FileCalls.Slow();
  const std::optional<CivilDate> written =
      Timed(sweep, firstHere || slow, [&] { return files.LastWriteDate(entry); });
  if (!written) return;
  const OldEnoughOn qualifies(DayNumber(sweep.Services.Today()), sweep.Settings.Days);
  if (!qualifies.Qualifies(*written)) return;
  const Settlement outcome = Timed(
      sweep, slow, [&] { return files.Settle(entry, sweep.Settings.DeleteFiles, qualifies); });
  // A removal's line leaves at once, so a run that is killed or whose output fails leaves at
  // most the one file being removed without its line. A test run removes nothing and writes in
  // large pieces.
  if (ReportSettled(sweep, sweep.Folder, entry.Name, outcome)) sweep.Services.Flush();
}

// The files of one folder that match: considered one by one as they are listed, or queued for
// the workers once the folder is worth holding.
class MatchingFiles {
 public:
  MatchingFiles(Sweep& sweep, FolderSearch& listing) : sweep_(sweep), listing_(listing) {}

  void Consider(const SearchEntry& entry) {
    FileQueue* queue = sweep_.Queue;
    if (queue && OneAtATime()) {
      // Out of order no line may come: the queue goes first.
      queue->Finish();
      ConsiderFile(sweep_, listing_.Files(), entry, false);
      return;
    }
    if (!held_ && ConsiderHere(queue)) {
      ConsiderFile(sweep_, listing_.Files(), entry, consideredHere_++ == 0);
      return;
    }
    if (!held_ && !holdRefused_) Hold(*queue);
    if (held_) {
      queue->Add(held_, path_, entry);
    } else {
      // Out of order no line may come: the queue goes first.
      queue->Finish();
      ConsiderFile(sweep_, listing_.Files(), entry, false);
    }
  }

 private:
  // Where calls are round trips and a second in flight does not pay, the walk makes them itself,
  // as a run that makes one call at a time does.
  bool OneAtATime() const { return sweep_.FileCalls.Slow() && sweep_.FileCalls.InFlight() == 1; }

  bool ConsiderHere(const FileQueue* queue) const {
    if (!queue || holdRefused_) return true;
    return queue->Empty() && !sweep_.FileCalls.Slow() && consideredHere_ < kFilesConsideredAtOnce;
  }

  // With no worker to be had, the folder's files are considered here, as a run of one call at a
  // time considers them, once those queued are done.
  void Hold(FileQueue& queue) {
    if (sweep_.Workers->Refused()) {
      holdRefused_ = true;
      return;
    }
    queue.MakeRoomForFolder();
    held_ = listing_.Hold();
    holdRefused_ = !held_;
    if (held_ && !sweep_.Settings.Quiet) path_ = std::make_shared<const std::string>(sweep_.Folder);
  }

  Sweep& sweep_;
  FolderSearch& listing_;
  std::shared_ptr<FolderFiles> held_;
  std::shared_ptr<const std::string> path_;
  size_t consideredHere_ = 0;
  bool holdRefused_ = false;
};

}  // namespace

bool ReportSettled(Sweep& sweep, std::string_view folder, std::string_view name,
                   Settlement outcome) {
  Host& host = sweep.Services;
  const RunSettings& settings = sweep.Settings;
  switch (outcome) {
    case Settlement::Missing:
    case Settlement::Young:
    case Settlement::Gone:
      return false;
    case Settlement::Refused:
      sweep.RemovalRefused = true;
      if (settings.Quiet) return false;
      host.WriteLine({"Could not delete file ", folder, name});
      return true;
    case Settlement::Present:
    case Settlement::Removed:
      if (settings.Quiet) return false;
      // Pieces rather than one joined string: paths in deep trees are long, and a copy costs.
      host.WriteLine({"File ", folder, name, " deleted",
                      settings.DeleteFiles ? std::string_view() : kTestModeTail});
      return outcome == Settlement::Removed;
  }
  return false;
}

void PurgeFolder(Sweep& sweep, FolderSearch& listing, const SearchEntry& first,
                 LaterFolders* later) {
  MatchingFiles files(sweep, listing);
  SearchEntry entry = first;
  do {
    if (entry.IsFolder) {
      if (later && !IsDotName(entry.Name)) later->Note(entry.Name);
    } else if (sweep.Pattern.Matches(entry.Name)) {
      files.Consider(entry);
    }
  } while (listing.Next(entry));
  if (sweep.Queue) sweep.Queue->CloseBatch();
}

}  // namespace oldsweep
