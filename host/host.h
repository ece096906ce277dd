// The services oldsweep takes from its host: arguments, folder listings and the files they give,
// the clock and console output. One implementation file per host; no system header here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oldsweep {

class FolderReader;

struct CivilDate {
  int Year;
  int Month;  // 1..12
  int Day;    // 1..31
};

struct SearchEntry {
  std::string_view Name;  // valid until the next call on the search that gave it
  bool IsFolder;
  // What a listing tells of the file beside its name, where the host's listings tell it: kept
  // with the name for the host's later calls on the file.
  uint64_t ListedId = 0;
  int64_t ListedWriteTime = 0;
};

enum class Removal {
  Removed,
  Gone,     // it was no longer there: nothing to report
  Refused,  // it is still there
};

/// What the existence test, and in a run that removes files the removal, came to.
enum class Settlement {
  Missing,  // the existence test failed: nothing to report
  Young,    // its date, read again, no longer qualifies: nothing to report
  Present,  // a test run: the file is there and stays
  Removed,
  Gone,     // it went before the removal could: nothing to report
  Refused,  // it is still there
};

/// What a removal came to, as the settlement of a file the existence test found.
inline Settlement SettlementOf(Removal removal) {
  switch (removal) {
    case Removal::Removed:
      return Settlement::Removed;
    case Removal::Gone:
      return Settlement::Gone;
    case Removal::Refused:
      break;
  }
  return Settlement::Refused;
}

/// What the existence test came to for a file the listing gave that is still there but out of the
/// host's reach: it cannot be opened, for a reason other than its absence (a name the system will
/// not open, say). A test run reports it as it reports any file there; its removal is refused.
inline Settlement SettlementOfUnreachable(bool remove) {
  return remove ? Settlement::Refused : Settlement::Present;
}

/// The age rule as the host applies it again to the date it reads right before a removal, so
/// that a file written again since its date was first looked up is left alone.
class AgeRule {
 public:
  virtual bool Qualifies(const CivilDate& written) const = 0;

 protected:
  ~AgeRule() = default;
};

/// The files of one listed folder: their dates, and the existence test and removal that settle
/// one found old enough. Files are named as the listing gave them, and looked up relative to the
/// folder the listing holds, never by a path. The walk's thread calls it while the listing is
/// open; once held (FolderSearch::Hold), the workers call it too, several at once, and it
/// outlives the listing.
class FolderFiles {
 public:
  virtual ~FolderFiles() = default;
  /// The local date of the last write of the file `entry`, when it lies within
  /// 1980-01-01..2107-12-31. Empty when the date cannot be had or lies outside that range.
  virtual std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) = 0;
  /// The existence test: a lookup of exactly that name, without wildcards and without following
  /// a link, still finds a plain file whose date lies within the range above. Then, with
  /// `remove`, its removal. Where the host checks dates on removal (Host::ChecksDateOnRemoval),
  /// that goes ahead only where the date it reads right before still `qualifies`; elsewhere the
  /// caller read it right before. A test run asks for no more access than looking takes.
  virtual Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule& qualifies) = 0;
};

/// One open listing of one folder. Entries come in the order the file system gives them.
/// Hidden or system entries (on Linux: symbolic links, FIFOs, sockets, devices) never appear.
class FolderSearch {
 public:
  virtual ~FolderSearch() = default;
  /// Takes the next entry; false when there are no more or the listing failed.
  virtual bool Next(SearchEntry& entry) = 0;
  /// Where the entry Next gave last stands in the listing, for Seek.
  virtual uint64_t Tell() const = 0;
  /// Reads the listing again from a place Tell gave: Next gives that entry again, then those
  /// after it. False when the listing cannot go back.
  virtual bool Seek(uint64_t place) = 0;
  /// The files of the folder listed, for the walk's thread while the listing is open.
  virtual FolderFiles& Files() = 0;
  /// The files of the folder listed, held for the workers: from then on they are called through
  /// what this gives, which outlives the listing. Null where the host makes every call on the
  /// walk's thread, or cannot hold one more folder.
  virtual std::shared_ptr<FolderFiles> Hold() { return nullptr; }
};

/// Thrown by WriteLine or Flush when standard output fails; the run must stop there.
class OutputFailed : public std::runtime_error {
 public:
  OutputFailed() : std::runtime_error("standard output failed") {}
};

class Host {
 public:
  virtual ~Host() = default;

  /// The command-line arguments after the program name, none of them empty.
  virtual std::vector<std::string> Arguments() = 0;
  /// The current folder as the host names it, without a trailing separator unless it is a root.
  virtual std::string CurrentFolder() = 0;
  /// The host's path separator, "/" or "\".
  virtual char Separator() const = 0;
  /// True where FolderFiles::Settle reads a file's date again right before removing it, through
  /// what it removes by; false where it removes by name alone, and a date read a while before
  /// must be read again by the caller.
  virtual bool ChecksDateOnRemoval() const = 0;

  /// Lists the folder at `path` (which ends with the separator): files and sub-folders.
  /// Null when it cannot be listed.
  virtual std::unique_ptr<FolderSearch> SearchFolder(const std::string& path) = 0;
  /// Lists sub-folder `name` of the folder `parent` lists; never through a link. Null when it
  /// cannot be listed.
  virtual std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch& parent,
                                                        std::string_view name) = 0;

  /// Lets the host list sub-folders before the walk enters them, as far as `reader`, which
  /// decides where that pays, asks. Only for a walk that enters sub-folders.
  virtual void ReadFoldersAhead(FolderReader&) {}

  /// Today's local date, read afresh on every call.
  virtual CivilDate Today() = 0;

  /// Queues one line, made of `pieces`, for standard output; the host adds the line end.
  /// Throws OutputFailed.
  virtual void WriteLine(std::initializer_list<std::string_view> pieces) = 0;
  /// Writes out every queued line. Throws OutputFailed.
  virtual void Flush() = 0;
};

/// The host this process runs on. `argc` and `argv` are main's; a host that reads its raw command
/// line itself ignores them.
std::unique_ptr<Host> MakeHost(int argc, char** argv);

/// Writes `bytes` to standard output as they are, without allocating: the one report left when
/// the host itself cannot be made.
void WriteToStandardOutput(std::string_view bytes) noexcept;

/// Reads `text` as a signed 32-bit integer: leading blanks, then a decimal number with an optional
/// sign, or a hexadecimal one after "$", "x" or "0x". Empty when anything else is in it.
std::optional<int32_t> ReadInteger(std::string_view text);

}  // namespace oldsweep
