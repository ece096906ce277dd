// The sweep itself: the folder walker, the file pass and the age rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

/// A file-name pattern: "*" any run of characters, "?" exactly one, ASCII letters in either case.
/// A pattern ending in ".*" also matches a dotless name that the part before it matches. A
/// pattern holding a path separator matches nothing.
class Wildcard {
 public:
  explicit Wildcard(std::string_view pattern);
  bool Matches(std::string_view name) const;

 private:
  struct Parts {
    explicit Parts(std::string_view pattern);
    bool Match(std::string_view name) const;
    std::vector<std::string> Split;  // the pattern cut at every star
  };

  bool matchesNothing_;
  Parts whole_;
  std::optional<Parts> withoutDotStar_;
};

/// What one run works with, and what it has to tell the driver at the end.
struct Sweep {
  Host& Services;
  const RunSettings& Settings;
  const Wildcard Pattern{Settings.FileSpec};
  /// The path of the folder being walked, ending with the separator. One buffer for the whole
  /// walk, so that a deep tree costs one path, not one per level.
  std::string Folder{};
  bool RemovalRefused = false;
};

/// Walks `Folder` (ending with the separator) and, with `Recurse`, every folder below it.
void WalkFolder(Sweep& sweep, bool Recurse, const std::string& Folder);

/// The file pass over the folder `listing` lists, starting at its first plain entry `first`.
/// It takes the rest of the listing and gives back, with `Recurse`, the sub-folders it met there
/// so the walker can enter them afterwards, in listing order.
std::vector<std::string> PurgeFolder(Sweep& sweep, FolderSearch& listing, const SearchEntry& first,
                                     bool Recurse);

/// True when `name` matches `pattern` as a Wildcard.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

/// "." and ".." stand for the folder itself and its parent, never for an entry to walk.
inline bool IsDotName(std::string_view name) {
  return name == "." || name == "..";
}

/// A count of days on which the difference of two dates is the number of days between them.
int64_t DayNumber(const CivilDate& date);

/// The age rule: a file dated `fileDay` qualifies on `today` when it is at least `days` old.
bool IsOldEnough(int64_t fileDay, int64_t today, int32_t days);

}  // namespace oldsweep
