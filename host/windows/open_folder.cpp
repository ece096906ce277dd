#include "host/windows/open_folder.h"

#include <winternl.h>

#include <memory>
#include <optional>

#include "host/windows/file_info.h"
#include "host/windows/nt_calls.h"
#include "host/windows/records.h"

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

// What comes before the last separator of a name; none where it has no separator.
std::optional<std::wstring_view> FolderPart(std::wstring_view name) {
  const size_t cut = name.rfind(L'\\');
  if (cut == std::wstring_view::npos) return std::nullopt;
  return name.substr(0, cut);
}

// Only the folder part of what was opened is compared: file systems may report a last component
// in a form of their own (Wine drops a trailing dot).
bool SameName(std::wstring_view folderPart, std::wstring_view folder) {
  if (folder.ends_with(L'\\')) folder.remove_suffix(1);
  return CompareStringOrdinal(folderPart.data(), static_cast<int>(folderPart.size()), folder.data(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// The folder `opened` lies in, opened by the absolute name the system gives `opened`.
Handle OpenFolderOf(HANDLE opened) {
  constexpr ULONG kBytes = sizeof(OBJECT_NAME_INFORMATION) + kLongestPath * sizeof(wchar_t);
  const auto buffer = std::make_unique_for_overwrite<uint64_t[]>(kBytes / sizeof(uint64_t));
  ULONG size = 0;
  if (!Succeeded(NtQueryObject(opened, ObjectNameInformation, buffer.get(), kBytes, &size))) {
    return Handle();
  }
  const auto* info = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.get());
  const std::optional<std::wstring_view> folder =
      FolderPart({info->Name.Buffer, info->Name.Length / sizeof(wchar_t)});
  Handle handle;
  if (folder) {
    OpenAbsolute(*folder, FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT,
                 handle);
  }
  return handle;
}

// Whether the sub-folder `folder`, opened relative to `parent` by `name`, lies in it.
bool LiesIn(OpenFolder& parent, HANDLE folder, std::wstring_view name, uint64_t id) {
  switch (parent.PlaceOf(folder)) {
    case Placement::Inside:
      return true;
    case Placement::Elsewhere:
      return false;
    case Placement::Unknown:
      break;
  }
  // Unnamed, it is entered where the parent's listing, read again now that it is open, shows
  // that name as this very folder: a link the file system follows, it lists as a reparse point.
  return ListsAsSubFolder(parent.Get(), name, id);
}

}  // namespace

Placement OpenFolder::PlaceOf(HANDLE opened) {
  const std::optional<std::wstring_view> openedName = NameOf(opened);
  if (!openedName) return FollowsNoLinks() ? Placement::Inside : Placement::Unknown;
  const std::optional<std::wstring_view> folderPart = FolderPart(*openedName);
  if (!folderPart) return Placement::Elsewhere;
  {
    std::lock_guard lock(mutex_);
    if (!name_.empty() && SameName(*folderPart, name_)) return Placement::Inside;
  }
  // NameOf's buffer is about to be asked again.
  std::wstring held(*folderPart);
  if (NamesThis(held)) return Placement::Inside;
  // Wine names a folder ending in a blank without its trailing blanks and dots, yet its files
  // with them: a folder part naming another folder is this one where it leads to this very one.
  const Handle named = OpenFolderOf(opened);
  if (!named || !IsSameFile(named.Get(), handle_.Get())) return Placement::Elsewhere;
  std::lock_guard lock(mutex_);
  name_ = std::move(held);
  return Placement::Inside;
}

// Whether `folderPart` is the name the system gives this folder now: it may have been moved.
bool OpenFolder::NamesThis(std::wstring_view folderPart) {
  const std::optional<std::wstring_view> folderName = NameOf(handle_.Get());
  if (!folderName) return false;
  std::lock_guard lock(mutex_);
  name_ = *folderName;
  return SameName(folderPart, name_);
}

// A file system with reparse points honours FILE_OPEN_REPARSE_POINT: what is opened relative to
// this folder is its own entry, never what a link leads to.
bool OpenFolder::FollowsNoLinks() {
  std::lock_guard lock(mutex_);
  if (!followsNoLinks_) {
    DWORD flags = 0;
    followsNoLinks_ = GetVolumeInformationByHandleW(handle_.Get(), nullptr, 0, nullptr, nullptr,
                                                    &flags, nullptr, 0) &&
                      (flags & FILE_SUPPORTS_REPARSE_POINTS);
  }
  return *followsNoLinks_;
}

Handle OpenSubFolder(OpenFolder& parent, std::wstring_view name, uint64_t listedId, uint64_t& id) {
  Handle folder;
  OpenRelative(parent.Get(), name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
               FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, folder);
  const std::optional<uint64_t> enterable =
      folder ? EnterableFolderId(folder.Get(), listedId) : std::nullopt;
  if (!enterable || !LiesIn(parent, folder.Get(), name, *enterable)) return Handle();
  id = *enterable;
  return folder;
}

}  // namespace oldsweep::windows_host
