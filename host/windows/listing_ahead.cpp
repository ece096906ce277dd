#include "host/windows/listing_ahead.h"

#include <chrono>
#include <string>
#include <utility>

#include "host/windows/listing.h"
#include "host/windows/nt_calls.h"

namespace oldsweep::windows_host {

class Win32ListingAhead : public ListingAhead {
 public:
  Win32ListingAhead(FolderReader& reader, std::shared_ptr<OpenFolder> parent,
                    std::wstring_view name, uint64_t listedId, bool listsIds)
      : reader_(reader),
        parent_(std::move(parent)),
        name_(name),
        listedId_(listedId),
        listsIds_(listsIds) {}

  const std::wstring& Name() const { return name_; }
  bool Opened() const { return static_cast<bool>(folder_); }
  uint64_t OpenedId() const { return openedId_; }
  void Close() override { folder_.Reset(); }

  // For the thread that awaited it.
  FolderReadAhead TakeOver() {
    FolderReadAhead ahead;
    ahead.Folder = std::move(folder_);
    ahead.Records = std::move(records_);
    ahead.Filled = filled_;
    ahead.HasIds = listsIds_;
    ahead.Ended = ended_;
    ahead.Scanned = scanned_;
    ahead.Below = std::move(Below);
    return ahead;
  }

  void Run() override;

 private:
  FolderReader& reader_;
  std::shared_ptr<OpenFolder> parent_;
  const std::wstring name_;  // exactly as listed
  const uint64_t listedId_;
  const bool listsIds_;
  Handle folder_;
  uint64_t openedId_ = 0;
  BufferPool::Buffer records_;
  size_t filled_ = 0;
  bool ended_ = false;  // the first read ended the listing, as the end or a failure does
  size_t scanned_ = 0;  // of the records, those whose sub-folders are being read ahead
};

namespace {

// Has the sub-folders among `records` (with ids: `hasIds`) from `from` to `filled` opened and
// read ahead, relative to a handle of their own on `folder` (whose name `named` may know), as far
// as the bound allows, appending them to `listings`; gives where to go on from. `listsIds`: how
// the system is known to list, for their reads.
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

}  // namespace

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
    ended_ = !(listsIds_ && RefusesIds(status));
    return;
  }
  records_ = CopyOf(reinterpret_cast<const char*>(buffer.get()), got);
  filled_ = got;
  reader_.Hold(*this, filled_);
  if (reader_.Wanted()) {
    scanned_ = ReadSubFoldersAhead(reader_, folder_.Get(), nullptr,
                                   reinterpret_cast<const char*>(records_.get()), listsIds_,
                                   listsIds_, 0, filled_, Below);
  }
}

void SubFoldersAhead::TakeOver(FolderReadAhead& ahead) {
  scanned_ = ahead.Scanned;
  begun_ = true;
  listings_ = std::move(ahead.Below);
}

void SubFoldersAhead::ReadOn(OpenFolder& folder, const char* records, bool hasIds, bool listsIds,
                             size_t next, size_t filled) {
  if (!reader_.Wanted()) return;
  // Where reading ahead begins part-way through the records, the walk has been through those it
  // took.
  if (!std::exchange(begun_, true)) scanned_ = std::max(scanned_, next);
  scanned_ = ReadSubFoldersAhead(reader_, folder.Get(), &folder, records, hasIds, listsIds,
                                 scanned_, filled, listings_);
}

std::shared_ptr<Win32ListingAhead> SubFoldersAhead::Take(std::wstring_view name) {
  if (listings_.empty()) return nullptr;
  return std::static_pointer_cast<Win32ListingAhead>(
      reader_.Take(listings_, [name](const ListingAhead& listing) {
        return static_cast<const Win32ListingAhead&>(listing).Name() == name;
      }));
}

std::unique_ptr<NtSearch> EnterSubFolder(NtSearch& parent, std::wstring_view name) {
  const uint64_t listedId = parent.CurrentIdIfNamed(name);
  parent.Park();
  const std::shared_ptr<Win32ListingAhead> ahead = parent.Ahead().Take(name);
  if (!ahead) parent.ReadAhead();
  // Opening is not timed: where it is a round trip, so is reading the listing, which is.
  uint64_t id = 0;
  Handle folder = OpenSubFolder(parent.Folder(), name, listedId, id);
  ListingServices& services = parent.Services();
  // A folder read ahead may have been moved, or swapped for another, since: it stands in for
  // the one the walk opens now only where both are the very same folder.
  if (folder && ahead && ahead->Opened() && id != 0 && ahead->OpenedId() == id) {
    auto search = std::make_unique<NtSearch>(ahead->TakeOver(), services);
    // The walk goes down first: the folders below this one are wanted sooner.
    search->ReadAhead();
    parent.ReadAhead();
    return search;
  }
  if (ahead) {
    services.Reader.Discard(ahead->Below);
    ahead->Close();
    parent.ReadAhead();
  }
  if (!folder) return nullptr;
  return std::make_unique<NtSearch>(std::move(folder), services);
}

}  // namespace oldsweep::windows_host
