#include "host/windows/records.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "host/windows/nt_calls.h"

namespace oldsweep::windows_host {

BufferPool::Buffer BufferPool::Take() {
  if (spare_.empty()) return std::make_unique_for_overwrite<uint64_t[]>(kWords);
  Buffer buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void BufferPool::GiveBack(Buffer buffer) {
  // No more than two spares are kept; a further buffer is freed with the parameter.
  if (buffer && spare_.size() < 2) spare_.push_back(std::move(buffer));
}

BufferPool::Buffer CopyOf(const char* bytes, size_t size) {
  // Rounded up to whole words: 13 bytes take 2.
  BufferPool::Buffer copy =
      std::make_unique_for_overwrite<uint64_t[]>((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(copy.get(), bytes, size);
  return copy;
}

NTSTATUS ReadRecords(HANDLE folder, uint64_t* buffer, bool withIds, bool restart, size_t& filled) {
  IO_STATUS_BLOCK io{};
  const auto kind = withIds ? FileIdFullDirectoryInformation : FileFullDirectoryInformation;
  const NTSTATUS status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer,
                                               kListingBufferSize, kind, FALSE, nullptr, restart);
  // A failed read gives 0, whatever Information holds.
  filled = Succeeded(status) ? std::min<size_t>(io.Information, kListingBufferSize) : 0;
  return status;
}

bool ListsAsSubFolder(HANDLE folder, std::wstring_view name, uint64_t id) {
  if (id == 0 || name.size() * sizeof(wchar_t) > 0xFFFE) return false;
  // A listing of its own: the folder's handle may be in the middle of one, which a name asked for
  // would not start again.
  Handle again;
  if (!Succeeded(OpenRelative(folder, L"", FILE_LIST_DIRECTORY,
                              FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, again))) {
    return false;
  }
  UNICODE_STRING mask;
  mask.Buffer = const_cast<wchar_t*>(name.data());
  mask.Length = mask.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  // Room for the few names that match one without wildcards, in any letter case.
  uint64_t buffer[1024];
  IO_STATUS_BLOCK io{};
  if (!Succeeded(NtQueryDirectoryFile(again.Get(), nullptr, nullptr, nullptr, &io, buffer,
                                      sizeof buffer, FileIdFullDirectoryInformation, FALSE, &mask,
                                      TRUE))) {
    return false;
  }
  const auto* records = reinterpret_cast<const char*>(buffer);
  const size_t filled = std::min<size_t>(io.Information, sizeof buffer);
  for (size_t at = 0; at < filled; at = NextRecord(records, at, filled)) {
    const Record record = RecordAt(records, at, true);
    if (record.Name() == name) return record.IsWalked() && record.Id() == id;
  }
  return false;
}

bool RefusesIds(NTSTATUS status) {
  return status == kStatusInvalidInfoClass || status == kStatusNotImplemented ||
         status == kStatusInvalidParameter;
}

}  // namespace oldsweep::windows_host
