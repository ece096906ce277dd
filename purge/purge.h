// The sweep itself: the folder walker, the file pass and the age rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

/// What one run works with, and what it has to tell the driver at the end.
struct Sweep {
  Host& Services;
  const RunSettings& Settings;
  const Wildcard Pattern{Settings.FileSpec, Services.Separator()};
  /// The path of the folder being walked, ending with the separator. One buffer for the whole
  /// walk, so that a deep tree costs one path, not one per level.
  std::string Folder{};
  /// Bytes left for remembering the names of sub-folders that file passes passed over.
  size_t LaterFoldersBudget = 1024 * 1024;
  bool RemovalRefused = false;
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

}  // namespace oldsweep
