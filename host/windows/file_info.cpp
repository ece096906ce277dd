#include "host/windows/file_info.h"

#include <winternl.h>

#include "host/windows/nt_calls.h"

namespace oldsweep::windows_host {

// Asked apart, not through GetFileInformationByHandle, whose answer holds the file's name: Wine
// has none for a handle past about 4,040 characters.
std::optional<Opened> Inspect(HANDLE handle) {
  IO_STATUS_BLOCK io{};
  FILE_BASIC_INFORMATION basic;
  FILE_INTERNAL_INFORMATION internal;
  if (!Succeeded(NtQueryInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation)) ||
      !Succeeded(NtQueryInformationFile(handle, &io, &internal, sizeof internal,
                                        FileInternalInformation))) {
    return std::nullopt;
  }
  const auto written = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  return Opened{basic.FileAttributes,
                {static_cast<DWORD>(written), static_cast<DWORD>(written >> 32)},
                KnownId(static_cast<uint64_t>(internal.IndexNumber.QuadPart))};
}

bool IsLink(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // A tag that can't be read counts as a link, so IsListedFile turns the file away.
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsLinkTag(tag.ReparseTag);
}

bool IsSameFile(HANDLE one, HANDLE other) {
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!GetFileInformationByHandle(one, &a) || !GetFileInformationByHandle(other, &b)) return false;
  const uint64_t id = KnownId((uint64_t{a.nFileIndexHigh} << 32) | a.nFileIndexLow);
  return id != 0 && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace oldsweep::windows_host
