#include "host/windows/listing.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/wide_text.h"
#include "host/windows/nt_calls.h"

namespace oldsweep::windows_host {

NtSearch::NtSearch(Handle folder, ListingServices& services)
    : services_(services),
      files_(std::make_shared<Win32FolderFiles>(std::move(folder), services.Calendar)) {}

NtSearch::NtSearch(FolderReadAhead ahead, ListingServices& services)
    : NtSearch(std::move(ahead.Folder), services) {
  buffer_ = std::move(ahead.Records);
  filled_ = ahead.Filled;
  hasIds_ = ahead.HasIds;
  if (ahead.Ended) reading_ = Reading::Ended;
  ahead_ = std::move(ahead.Below);
}

NtSearch::~NtSearch() {
  ahead_.Discard(services_.Reader());
  ReleaseBuffer();
}

void NtSearch::ReadAhead() {
  FolderReader& reader = services_.Reader();
  if (!buffer_ || !reader.Wanted()) return;
  RecordsOf records(reader, Folder().Get(), &Folder(), Bytes(), filled_, hasIds_,
                    services_.Pool.ListsIds);
  ahead_.ReadFrom(reader, records, next_);
}

bool NtSearch::Next(SearchEntry& entry) {
  while (TakeRecord()) {
    if (taken_ <= skip_ || !current_.IsListed()) continue;
    name_.clear();
    AppendWtf8(current_.Name(), name_);
    entry = SearchEntry{name_, current_.IsFolder(), current_.Id(),
                        current_.Info->LastWriteTime.QuadPart};
    return true;
  }
  return false;
}

// The system cannot seek in a listing; it starts it again, and the records before the place
// are passed over.
bool NtSearch::Seek(uint64_t place) {
  ReleaseBuffer();
  filled_ = next_ = 0;
  ahead_.NewRecords(0);
  current_.Info = nullptr;
  reading_ = Reading::FromStart;
  taken_ = 0;
  skip_ = place;
  return true;
}

void NtSearch::Park() {
  if (!pooled_) return;
  // Records whose sub-folders wait to be read ahead are kept too.
  const size_t keep = AheadWaiting() ? std::min(next_, ahead_.Scanned()) : next_;
  if (keep < filled_) {
    BufferPool::Buffer rest = CopyOf(Bytes() + keep, filled_ - keep);
    ReleaseBuffer();
    buffer_ = std::move(rest);
    filled_ -= keep;
  } else {
    ReleaseBuffer();
    filled_ = 0;
  }
  next_ -= keep;
  ahead_.Drop(keep);
  current_.Info = nullptr;
}

void NtSearch::ReleaseBuffer() {
  if (pooled_) services_.Pool.GiveBack(std::move(buffer_));
  buffer_.reset();
  pooled_ = false;
}

bool NtSearch::TakeRecord() {
  if (next_ >= filled_ && !Refill()) return false;
  current_ = RecordAt(Bytes(), next_, hasIds_);
  next_ = NextRecord(Bytes(), next_, filled_);
  ++taken_;
  return true;
}

bool NtSearch::Refill() {
  if (reading_ == Reading::Ended) return false;
  // Records whose sub-folders still wait to be read ahead outlive a read that ends the listing.
  BufferPool::Buffer waiting;
  bool waitingPooled = false;
  if (AheadWaiting()) {
    waiting = std::move(buffer_);
    waitingPooled = std::exchange(pooled_, false);
  }
  if (!pooled_) {
    buffer_ = services_.Pool.Take();
    pooled_ = true;
  }
  size_t got = 0;
  const NTSTATUS status = ReadTimed(got);
  // The end of the listing is a warning status, which fails Succeeded too.
  if (!Succeeded(status) || got == 0) {
    End(std::move(waiting), waitingPooled);
    return false;
  }
  if (waitingPooled) services_.Pool.GiveBack(std::move(waiting));
  filled_ = got;
  next_ = 0;
  hasIds_ = services_.Pool.ListsIds;
  ahead_.NewRecords(FirstUnwalked());
  ReadAhead();
  return true;
}

// A failure mid-listing ends it like its end does.
void NtSearch::End(BufferPool::Buffer waiting, bool waitingPooled) {
  reading_ = Reading::Ended;
  // The last record taken may lie in the buffer let go, or have been read over: none is current.
  current_.Info = nullptr;
  ReleaseBuffer();
  if (waiting) {
    buffer_ = std::move(waiting);
    pooled_ = waitingPooled;
  } else {
    filled_ = 0;
    ahead_.NewRecords(0);
  }
  next_ = filled_;
}

// Timed for the reader ahead. A system that cannot list ids is asked again without them, and
// from then on every listing goes without.
NTSTATUS NtSearch::ReadTimed(size_t& got) {
  const auto start = std::chrono::steady_clock::now();
  NTSTATUS status = Query(got);
  if (services_.Pool.ListsIds && RefusesIds(status)) {
    services_.Pool.ListsIds = false;
    status = Query(got);
  }
  services_.Reader().Record(std::chrono::steady_clock::now() - start, got);
  return status;
}

NTSTATUS NtSearch::Query(size_t& got) {
  const bool restart = std::exchange(reading_, Reading::On) == Reading::FromStart;
  return ReadRecords(Folder().Get(), buffer_.get(), services_.Pool.ListsIds, restart, got);
}

// A listing started again passes over the records before its place, whose sub-folders the
// walk has been through.
size_t NtSearch::FirstUnwalked() const {
  size_t at = 0;
  for (uint64_t index = taken_; index < skip_ && at < filled_; ++index) {
    at = NextRecord(Bytes(), at, filled_);
  }
  return at;
}

}  // namespace oldsweep::windows_host
