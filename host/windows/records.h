// A listing's records as the system writes them into a buffer, the buffers they are read into,
// and the one call that reads them.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "host/windows/file_info.h"

namespace oldsweep::windows_host {

constexpr ULONG kListingBufferSize = 64 * 1024;

// The listing's records, in the one layout both record kinds share up to their names.
struct Record {
  const FILE_ID_FULL_DIR_INFORMATION* Info;
  bool HasId;

  DWORD Attributes() const { return Info->FileAttributes; }
  bool IsFolder() const { return Attributes() & FILE_ATTRIBUTE_DIRECTORY; }
  uint64_t Id() const { return HasId ? KnownId(static_cast<uint64_t>(Info->FileId.QuadPart)) : 0; }
  std::wstring_view Name() const {
    const auto* base = reinterpret_cast<const char*>(Info);
    const size_t offset = HasId ? offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName)
                                : offsetof(FILE_FULL_DIR_INFORMATION, FileName);
    return {reinterpret_cast<const wchar_t*>(base + offset),
            Info->FileNameLength / sizeof(wchar_t)};
  }
  // In a listing, a reparse point's tag stands where the size of its extended attributes would.
  bool IsListed() const {
    if (Attributes() & kLeftOutAttributes) return false;
    if ((Attributes() & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    return !IsFolder() && !IsLinkTag(Info->EaSize);
  }
  // A sub-folder the walk enters, or tries to.
  bool IsWalked() const {
    const std::wstring_view name = Name();
    return IsFolder() && IsListed() && name != L"." && name != L"..";
  }
};

inline Record RecordAt(const char* records, size_t at, bool hasIds) {
  return {reinterpret_cast<const FILE_ID_FULL_DIR_INFORMATION*>(records + at), hasIds};
}

inline size_t NextRecord(const char* records, size_t at, size_t filled) {
  const ULONG offset = RecordAt(records, at, false).Info->NextEntryOffset;
  return offset == 0 ? filled : at + offset;
}

// Listing buffers go round between the listings rather than back to the allocator each time.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<uint64_t[]>;  // records are 8-byte aligned
  static constexpr size_t kWords = kListingBufferSize / sizeof(uint64_t);

  Buffer Take();
  void GiveBack(Buffer buffer);

  // Whether the system can give each record's file id; learned from the first listing, on the
  // walk's thread.
  bool ListsIds = true;

 private:
  std::vector<Buffer> spare_;
};

BufferPool::Buffer CopyOf(const char* bytes, size_t size);

// The next records of the listing of `folder`, into `buffer` of kListingBufferSize bytes, with
// each file's id or without; `filled` gets the bytes read.
NTSTATUS ReadRecords(HANDLE folder, uint64_t* buffer, bool withIds, bool restart, size_t& filled);

// Whether the listing of `folder`, read afresh, shows `name` as a sub-folder the walk enters,
// with the file id `id`.
bool ListsAsSubFolder(HANDLE folder, std::wstring_view name, uint64_t id);

// The answer of a system that keeps no file ids, or cannot list them.
bool RefusesIds(NTSTATUS status);

}  // namespace oldsweep::windows_host
