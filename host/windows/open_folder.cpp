#include "host/windows/open_folder.h"

#include <winternl.h>

#include <memory>
#include <optional>

#include "host/windows/file_info.h"
#include "host/windows/nt_calls.h"

namespace oldsweep::windows_host {
namespace {

// A folder the walk may enter: a plain folder, not marked, not a reparse point of any kind, and
// the one listed where the file system gives ids (0 where it does not). Gives its id.
std::optional<uint64_t> EnterableFolderId(HANDLE handle, uint64_t listedId) {
  const std::optional<Opened> opened = Inspect(handle);
  if (!opened || !(opened->Attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (opened->Attributes & (kLeftOutAttributes | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      (listedId != 0 && opened->Id != 0 && opened->Id != listedId)) {
    return std::nullopt;
  }
  return opened->Id;
}

// The name the file system holds for an open handle, from the root of its volume, valid until the
// next call on the same thread. Where the file system does not honour FILE_OPEN_REPARSE_POINT
// (Wine on Unix links), a handle may have reached past a link, and then it does not lie in the
// folder it was opened from.
std::optional<std::wstring_view> NameOf(HANDLE handle) {
  constexpr ULONG kBytes = sizeof(FILE_NAME_INFORMATION) + kLongestPath * sizeof(wchar_t);
  // One per thread: the workers ask too.
  thread_local std::unique_ptr<uint64_t[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<uint64_t[]>(kBytes / sizeof(uint64_t));
  IO_STATUS_BLOCK io{};
  if (!Succeeded(NtQueryInformationFile(handle, &io, buffer.get(), kBytes,
                                        static_cast<FILE_INFORMATION_CLASS>(9)))) {
    return std::nullopt;  // 9: FileNameInformation
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFORMATION*>(buffer.get());
  return std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

// Only the folder part is compared: file systems may report a last component in a form of their
// own (Wine drops a trailing dot), but the folder part of what was opened relative to a folder
// handle is that folder's own name.
bool LiesIn(std::wstring_view opened, std::wstring_view folder) {
  const size_t cut = opened.rfind(L'\\');
  if (cut == std::wstring_view::npos) return false;
  if (folder.ends_with(L'\\')) folder.remove_suffix(1);
  const std::wstring_view parent = opened.substr(0, cut);
  return CompareStringOrdinal(parent.data(), static_cast<int>(parent.size()), folder.data(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool OpenFolder::Holds(HANDLE opened) {
  const std::optional<std::wstring_view> openedName = NameOf(opened);
  if (!openedName) return false;
  {
    std::lock_guard lock(mutex_);
    if (!name_.empty() && LiesIn(*openedName, name_)) return true;
  }
  const std::wstring held(*openedName);
  const std::optional<std::wstring_view> folderName = NameOf(handle_.Get());
  if (!folderName) return false;
  std::lock_guard lock(mutex_);
  name_ = *folderName;
  return LiesIn(held, name_);
}

Handle OpenSubFolder(OpenFolder& parent, std::wstring_view name, uint64_t listedId, uint64_t& id) {
  Handle folder;
  OpenRelative(parent.Get(), name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
               FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, folder);
  const std::optional<uint64_t> enterable =
      folder ? EnterableFolderId(folder.Get(), listedId) : std::nullopt;
  if (!enterable || !parent.Holds(folder.Get())) return Handle();
  id = *enterable;
  return folder;
}

}  // namespace oldsweep::windows_host
