// What attributes, reparse tags and file ids tell of a file, alike where a listing's record gives
// them and where an open handle is asked.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace oldsweep::windows_host {

constexpr DWORD kVolumeLabel = 0x08;
// Entries that are never candidates and never entered.
constexpr DWORD kLeftOutAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | kVolumeLabel;
constexpr DWORD kLxSymlinkTag = 0xA000001D;  // a link made by WSL

inline bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == kLxSymlinkTag;
}

// 0 where the file system gives no id, as FAT may; ReFS gives all ones for an id longer than
// 64 bits.
inline uint64_t KnownId(uint64_t id) {
  return id == ~uint64_t{0} ? 0 : id;
}

// What an open handle leads to, asked of the handle itself.
struct Opened {
  DWORD Attributes;
  FILETIME Written;
  uint64_t Id;
};

std::optional<Opened> Inspect(HANDLE handle);

bool IsLink(HANDLE handle, DWORD attributes);

// Whether both handles lead to one file, by volume and file id: false where the file system
// keeps no ids.
bool IsSameFile(HANDLE one, HANDLE other);

}  // namespace oldsweep::windows_host
