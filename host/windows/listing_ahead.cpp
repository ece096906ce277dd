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
      : ListingAhead(Wtf8(name)),
        reader_(reader),
        parent_(std::move(parent)),
        name_(name),
        listedId_(listedId),
        listsIds_(listsIds) {}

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
};

// The opening and the reading are measured apart, as the walk measures its own.
void Win32ListingAhead::Run() {
  const auto start = std::chrono::steady_clock::now();
  folder_ = OpenSubFolder(*parent_, name_, listedId_, openedId_);
  parent_.reset();
  const auto opened = std::chrono::steady_clock::now();
  reader_.Record(opened - start, 0);
  if (!folder_) return;
  thread_local BufferPool::Buffer buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<uint64_t[]>(BufferPool::kWords);
  size_t got = 0;
  const NTSTATUS status = ReadRecords(folder_.Get(), buffer.get(), listsIds_, false, got);
  reader_.Record(std::chrono::steady_clock::now() - opened, got);
  if (!Succeeded(status) || got == 0) {
    // Whether the system lists ids is learned on the walk's thread, which then reads again.
    ended_ = !(listsIds_ && RefusesIds(status));
    return;
  }
  records_ = CopyOf(reinterpret_cast<const char*>(buffer.get()), got);
  filled_ = got;
  reader_.Hold(*this, filled_);
  RecordsOf records(reader_, folder_.Get(), nullptr, reinterpret_cast<const char*>(records_.get()),
                    filled_, listsIds_, listsIds_);
  Below.ReadFrom(reader_, records, 0);
}

RecordsOf::RecordsOf(FolderReader& reader, HANDLE folder, const OpenFolder* named,
                     const char* records, size_t filled, bool hasIds, bool listsIds)
    : reader_(reader),
      folder_(folder),
      named_(named),
      records_(records),
      filled_(filled),
      hasIds_(hasIds),
      listsIds_(listsIds) {}

size_t RecordsOf::Next(size_t at, bool& isSubFolder) const {
  isSubFolder = RecordAt(records_, at, hasIds_).IsWalked();
  return NextRecord(records_, at, filled_);
}

std::shared_ptr<ListingAhead> RecordsOf::OpenAhead(size_t at) {
  if (!shared_) {
    Handle copy = Duplicate(folder_);
    if (!copy) return nullptr;
    shared_ = std::make_shared<OpenFolder>(std::move(copy),
                                           named_ ? named_->KnownName() : std::wstring());
  }
  const Record record = RecordAt(records_, at, hasIds_);
  return std::make_shared<Win32ListingAhead>(reader_, shared_, record.Name(), record.Id(),
                                             listsIds_);
}

namespace {

// Where listings are round trips, the opening is measured as one, as it is ahead of the walk.
Handle TimedOpen(FolderReader& reader, OpenFolder& parent, std::wstring_view name,
                 uint64_t listedId, uint64_t& id) {
  if (!reader.Calls().Slow()) return OpenSubFolder(parent, name, listedId, id);
  const auto start = std::chrono::steady_clock::now();
  Handle folder = OpenSubFolder(parent, name, listedId, id);
  reader.Record(std::chrono::steady_clock::now() - start, 0);
  return folder;
}

}  // namespace

std::unique_ptr<NtSearch> EnterSubFolder(NtSearch& parent, std::string_view name,
                                         std::wstring_view wide) {
  const uint64_t listedId = parent.CurrentIdIfNamed(wide);
  parent.Park();
  ListingServices& services = parent.Services();
  const auto ahead =
      std::static_pointer_cast<Win32ListingAhead>(parent.Ahead().Take(services.Reader(), name));
  if (!ahead) parent.ReadAhead();
  uint64_t id = 0;
  Handle folder = TimedOpen(services.Reader(), parent.Folder(), wide, listedId, id);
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
    ahead->Below.Discard(services.Reader());
    ahead->Close();
    parent.ReadAhead();
  }
  if (!folder) return nullptr;
  return std::make_unique<NtSearch>(std::move(folder), services);
}

}  // namespace oldsweep::windows_host
