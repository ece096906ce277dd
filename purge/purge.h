// The sweep itself: the folder walker, the file pass and the age rule.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

namespace oldsweep {

/// Fixed by the driver before the walk; read-only from then on.
struct RunSettings {
  std::string StartPath;  // ends with the host's separator
  std::string FileSpec;
  int32_t Days = 0;
  bool Quiet = false;
  bool DeleteFiles = true;
};

/// What one run works with, and what it has to tell the driver at the end.
struct Sweep {
  Host& Services;
  const RunSettings& Settings;
  bool RemovalRefused = false;
};

/// Walks `Folder` (ending with the separator) and, with `Recurse`, every folder below it.
void WalkFolder(Sweep& sweep, bool Recurse, const std::string& Folder);

/// The file pass over one folder that `folder` lists.
void PurgeFolder(Sweep& sweep, FolderSearch& folder, const std::string& Folder);

/// A count of days on which the difference of two dates is the number of days between them.
int64_t DayNumber(const CivilDate& date);

/// The age rule: a file dated `fileDay` qualifies on `today` when it is at least `days` old.
bool IsOldEnough(int64_t fileDay, int64_t today, int32_t days);

}  // namespace oldsweep
