/*
 * Reads a folder's listing one bufferful at a time and manages the memory for it: a pooled buffer
 * is taken, filled by ReadRecords and given back, while CopyOf makes a fitted copy of records that
 * must outlast it.
 */
#include "host/windows/records.h"

#include <algorithm>
#include <cstring>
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

bool RefusesIds(NTSTATUS status) {
  return status == kStatusInvalidInfoClass || status == kStatusNotImplemented ||
         status == kStatusInvalidParameter;
}

}  // namespace oldsweep::windows_host
