#include "host/windows/folder_files.h"

#include <string>
#include <string_view>

#include "host/windows/file_info.h"
#include "host/windows/nt_calls.h"

namespace oldsweep::windows_host {
namespace {

// The opened file must be the one listed: a plain file, unmarked, no link, the same file id where
// the file system keeps ids, and a date the tool can judge. Its date as read through the handle,
// which a removal goes through, must still qualify: the listing's may be seconds old.
bool IsListedFile(HANDLE file, uint64_t listedId, LocalCalendar& calendar,
                  const AgeRule* qualifies) {
  const std::optional<Opened> opened = Inspect(file);
  if (!opened) return false;
  if (opened->Attributes & (FILE_ATTRIBUTE_DIRECTORY | kLeftOutAttributes)) return false;
  if (IsLink(file, opened->Attributes)) return false;
  if (listedId != 0 && opened->Id != 0 && listedId != opened->Id) return false;
  const std::optional<CivilDate> written = calendar.DateOf(Ticks(opened->Written));
  return written && (!qualifies || qualifies->Qualifies(*written));
}

bool IsRefusal(NTSTATUS status) {
  return status == kStatusAccessDenied || status == kStatusSharingViolation;
}

// What the existence test came to, and the handle the removal goes through: null where the file
// is out of reach.
struct FoundFile {
  bool Exists = false;
  Handle File;
};

// The existence test of the file listed in `folder` as `name`: opened by exactly that name
// relative to the folder's handle, then checked through that handle. A test run asks for no more
// than looking takes.
FoundFile FindListedFile(OpenFolder& folder, std::wstring_view name, uint64_t listedId,
                         bool toRemove, LocalCalendar& calendar, const AgeRule& qualifies) {
  Handle file;
  NTSTATUS status = kStatusAccessDenied;
  if (toRemove) {
    status = OpenRelative(folder.Get(), name, DELETE | FILE_READ_ATTRIBUTES,
                          FILE_NON_DIRECTORY_FILE, file);
  }
  const bool removable = !toRemove || Succeeded(status);
  // Without the right to remove it, the file can still be looked at; its removal is refused.
  if (IsRefusal(status)) {
    status = OpenRelative(folder.Get(), name, FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, file);
  }
  // The listing found it a moment ago: unless the system says it has gone, it is there, out of
  // reach (no one may even look at it, or its name is one the system will not open).
  if (!file) return {!IsAbsence(status), Handle()};
  if (!IsListedFile(file.Get(), listedId, calendar, toRemove ? &qualifies : nullptr)) return {};
  switch (folder.PlaceOf(file.Get())) {
    case Placement::Inside:
      break;
    case Placement::Elsewhere:
      return {};
    case Placement::Unknown:
      // It is there, but whether a link led to it cannot be told: it is not removed.
      return {true, Handle()};
  }
  if (!removable) file.Reset();
  return {true, std::move(file)};
}

Removal RemoveThrough(Handle file) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition,
                                 sizeof disposition)) {
    return Removal::Removed;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND ? Removal::Gone : Removal::Refused;
}

}  // namespace

// The removal goes through the handle the existence test opened, and judges its date: the
// listing's may be seconds old.
Settlement Win32FolderFiles::Settle(const SearchEntry& entry, bool remove,
                                    const AgeRule& qualifies) {
  const std::optional<std::wstring> name = Utf16(entry.Name);
  if (!name) return Settlement::Missing;
  FoundFile found = FindListedFile(folder_, *name, entry.ListedId, remove, *calendar_, qualifies);
  if (!found.Exists) return Settlement::Missing;
  if (!found.File) return SettlementOfUnreachable(remove);
  if (!remove) return Settlement::Present;
  return SettlementOf(RemoveThrough(std::move(found.File)));
}

}  // namespace oldsweep::windows_host
