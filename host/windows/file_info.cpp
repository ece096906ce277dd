/*
 * Asks an open handle for its attributes, write time and id, and whether it is a link.
 */
#include "host/windows/file_info.h"

namespace oldsweep::windows_host {

std::optional<Opened> Inspect(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  const uint64_t id = KnownId((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
  return Opened{info.dwFileAttributes, info.ftLastWriteTime, id};
}

bool IsLink(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // A tag that can't be read counts as a link, so IsListedFile turns the file away.
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsLinkTag(tag.ReparseTag);
}

}  // namespace oldsweep::windows_host
