#include "purge/purge.h"

namespace oldsweep {
namespace {

constexpr std::string_view kTestModeTail = "  ** TESTMODE - nothing deleted **";

// True when this run removed the file; a file that was already gone gets no line.
bool RemoveQualified(Sweep& sweep, FolderSearch& listing, const SearchEntry& entry) {
  Host& host = sweep.Services;
  switch (host.Remove(listing, entry, sweep.Folder)) {
    case Removal::Removed:
      return true;
    case Removal::Gone:
      return false;
    case Removal::Refused:
      sweep.RemovalRefused = true;
      if (!sweep.Settings.Quiet) {
        host.WriteLine({"Could not delete file ", sweep.Folder, entry.Name});
        host.Flush();
      }
      return false;
  }
  return false;
}

void ConsiderFile(Sweep& sweep, FolderSearch& listing, const SearchEntry& entry) {
  Host& host = sweep.Services;
  const RunSettings& settings = sweep.Settings;
  const std::optional<CivilDate> written = host.LastWriteDate(listing, entry);
  if (!written) return;
  if (!IsOldEnough(DayNumber(*written), DayNumber(host.Today()), settings.Days)) return;

  if (!host.StillExists(listing, entry, sweep.Folder, settings.DeleteFiles)) return;
  if (settings.DeleteFiles && !RemoveQualified(sweep, listing, entry)) return;
  if (settings.Quiet) return;
  // Pieces rather than one joined string: paths in deep trees are long, and a copy costs.
  host.WriteLine({"File ", sweep.Folder, entry.Name, " deleted",
                  settings.DeleteFiles ? std::string_view() : kTestModeTail});
  // A removal's line leaves at once, so a run that is killed or whose output fails leaves at
  // most the one file being removed without its line. A test run removes nothing and writes in
  // large pieces.
  if (settings.DeleteFiles) host.Flush();
}

}  // namespace

void PurgeFolder(Sweep& sweep, FolderSearch& listing, const SearchEntry& first,
                 LaterFolders* later) {
  SearchEntry entry = first;
  do {
    if (entry.IsFolder) {
      if (later && !IsDotName(entry.Name)) later->Note(entry.Name);
    } else if (sweep.Pattern.Matches(entry.Name)) {
      ConsiderFile(sweep, listing, entry);
    }
  } while (listing.Next(entry));
}

}  // namespace oldsweep
