#include "purge/purge.h"

namespace oldsweep {
namespace {

constexpr std::string_view kTestModeTail = "  ** TESTMODE - nothing deleted **";

// True when the file is gone, whether by this run or by another.
bool RemoveQualified(Sweep& sweep, FolderSearch& files, const SearchEntry& entry,
                     const std::string& path) {
  Host& host = sweep.Services;
  // Lines already queued must reach the output before another file goes, so a failing output
  // leaves at most one removed file unreported.
  host.Flush();
  switch (host.Remove(files, entry, path)) {
    case Removal::Removed:
      return true;
    case Removal::Gone:
      return false;
    case Removal::Refused:
      sweep.RemovalRefused = true;
      if (!sweep.Settings.Quiet) host.WriteLine("Could not delete file " + path);
      return false;
  }
  return false;
}

void ConsiderFile(Sweep& sweep, FolderSearch& files, const SearchEntry& entry,
                  const std::string& folder) {
  Host& host = sweep.Services;
  const RunSettings& settings = sweep.Settings;
  const std::optional<CivilDate> written = host.LastWriteDate(files, entry);
  if (!written) return;
  if (!IsOldEnough(DayNumber(*written), DayNumber(host.Today()), settings.Days)) return;

  const std::string path = folder + std::string(entry.Name);
  if (!host.StillExists(files, entry, path)) return;
  if (settings.DeleteFiles && !RemoveQualified(sweep, files, entry, path)) return;
  if (settings.Quiet) return;
  std::string line = "File " + path + " deleted";
  if (!settings.DeleteFiles) line += kTestModeTail;
  host.WriteLine(line);
}

}  // namespace

void PurgeFolder(Sweep& sweep, FolderSearch& folder, const std::string& Folder) {
  std::unique_ptr<FolderSearch> files =
      sweep.Services.SearchFiles(folder, sweep.Settings.FileSpec, Folder);
  if (!files) return;
  SearchEntry entry{};
  while (files->Next(entry)) ConsiderFile(sweep, *files, entry, Folder);
}

}  // namespace oldsweep
