#include "host/windows/listing_ahead.h"

#include <chrono>

#include "host/windows/nt_calls.h"

namespace oldsweep::windows {

void Win32ListingAhead::Run() {
  const auto start = std::chrono::steady_clock::now();
  folder_ = OpenSubFolder(*parent_, name_, listedId_, openedId_);
  parent_.reset();
  if (!folder_) return;
  thread_local BufferPool::Buffer buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<uint64_t[]>(BufferPool::kWords);
  size_t got = 0;
  const NTSTATUS status = ReadRecords(folder_.Get(), buffer.get(), listsIds_, false, got);
  reader_.Record(std::chrono::steady_clock::now() - start, got);
  if (!Succeeded(status) || got == 0) {
    // Whether the system lists ids is learned on the walk's thread, which then reads again.
    Ended = !(listsIds_ && RefusesIds(status));
    return;
  }
  Records = CopyOf(reinterpret_cast<const char*>(buffer.get()), got);
  Filled = got;
  reader_.Hold(*this, Filled);
  if (reader_.Wanted()) {
    Scanned = ReadSubFoldersAhead(reader_, folder_.Get(), nullptr,
                                  reinterpret_cast<const char*>(Records.get()), listsIds_,
                                  listsIds_, 0, Filled, Below);
  }
}

size_t ReadSubFoldersAhead(FolderReader& reader, HANDLE folder, const OpenFolder* named,
                           const char* records, bool hasIds, bool listsIds, size_t from,
                           size_t filled, ListingsAhead& listings) {
  std::shared_ptr<OpenFolder> shared;
  const size_t posted = listings.size();
  while (from < filled) {
    const Record record = RecordAt(records, from, hasIds);
    if (record.IsWalked()) {
      if (!shared) {
        if (!reader.HasRoom()) break;
        Handle copy = Duplicate(folder);
        if (!copy) break;
        shared = std::make_shared<OpenFolder>(std::move(copy),
                                              named ? named->KnownName() : std::wstring());
      }
      if (!reader.TakeSlot()) break;
      listings.push_back(std::make_shared<Win32ListingAhead>(reader, shared, record.Name(),
                                                             record.Id(), listsIds));
    }
    from = NextRecord(records, from, filled);
  }
  reader.Post(listings, posted);
  return from;
}

}  // namespace oldsweep::windows
