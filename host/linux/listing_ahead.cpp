#include "host/linux/listing_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "host/linux/folder.h"
#include "host/linux/listing.h"
#include "host/linux/listing_stack.h"
#include "host/linux/records.h"
#include "host/linux/sub_folder.h"

namespace oldsweep::linux_host {
namespace {

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A folder's descriptor of its own, for the sub-folders being opened ahead of the walk, which
// may outlive the walk's hold on the folder.
class SharedFolder {
 public:
  explicit SharedFolder(int fd) : fd_(fd) {}
  ~SharedFolder() { close(fd_); }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
  int Fd() const { return fd_; }

 private:
  const int fd_;
};

// Has the sub-folders among `records` from `from` to `filled` opened and read ahead, relative to
// `fd`, as far as the bound allows, appending them to `listings`; gives where to go on from.
size_t ReadSubFoldersAhead(FolderReader& reader, int fd, dev_t device, const char* records,
                           size_t from, size_t filled, ListingsAhead& listings);

}  // namespace

class PosixListingAhead : public ListingAhead {
 public:
  PosixListingAhead(FolderReader& reader, std::shared_ptr<SharedFolder> parent, const char* name,
                    dev_t device)
      : reader_(reader), parent_(std::move(parent)), name_(name), device_(device) {}
  ~PosixListingAhead() override { Close(); }
  PosixListingAhead(const PosixListingAhead&) = delete;
  PosixListingAhead& operator=(const PosixListingAhead&) = delete;

  const std::string& Name() const { return name_; }
  bool Opened() const { return fd_ >= 0; }
  Identity OpenedIdentity() const { return identity_; }
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // For the thread that awaited it.
  FolderReadAhead TakeOver() {
    return {std::exchange(fd_, -1), std::move(records_), filled_, reachedEnd_,
            SubFoldersAhead(scanned_, std::move(Below))};
  }

  void Run() override {
    const auto start = std::chrono::steady_clock::now();
    fd_ = OpenSubFolderAt(parent_->Fd(), name_.c_str());
    if (fd_ < 0 && Openat2Missing(errno)) reader_.Unusable();
    parent_.reset();
    struct stat opened;
    if (fd_ >= 0 && fstat(fd_, &opened) != 0) Close();
    if (fd_ < 0) return;
    identity_ = IdentityOf(opened);
    alignas(dirent64) char buffer[kListingBufferSize];
    filled_ = static_cast<size_t>(std::max<ssize_t>(ReadRecords(fd_, buffer, reachedEnd_), 0));
    records_ = std::make_unique_for_overwrite<char[]>(filled_);
    std::memcpy(records_.get(), buffer, filled_);
    reader_.Hold(*this, filled_);
    reader_.Record(std::chrono::steady_clock::now() - start, filled_);
    if (reader_.Wanted()) {
      scanned_ = ReadSubFoldersAhead(reader_, fd_, device_, records_.get(), 0, filled_, Below);
    }
  }

 private:
  FolderReader& reader_;
  std::shared_ptr<SharedFolder> parent_;
  const std::string name_;
  const dev_t device_;
  int fd_ = -1;
  Identity identity_{};
  std::unique_ptr<char[]> records_;
  size_t filled_ = 0;
  bool reachedEnd_ = false;
  size_t scanned_ = 0;  // of the records, those whose sub-folders are being read ahead
};

namespace {

size_t ReadSubFoldersAhead(FolderReader& reader, int fd, dev_t device, const char* records,
                           size_t from, size_t filled, ListingsAhead& listings) {
  std::shared_ptr<SharedFolder> folder;
  const size_t posted = listings.size();
  while (from < filled) {
    const auto* record = reinterpret_cast<const dirent64*>(records + from);
    if (record->d_type == DT_DIR && !IsDotName(record->d_name)) {
      if (!folder) {
        if (!reader.HasRoom()) break;
        const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (held < 0) break;
        folder = std::make_shared<SharedFolder>(held);
      }
      if (!reader.TakeSlot()) break;
      listings.push_back(
          std::make_shared<PosixListingAhead>(reader, folder, record->d_name, device));
    }
    from += record->d_reclen;
  }
  reader.Post(listings, posted);
  return from;
}

}  // namespace

SubFoldersAhead::SubFoldersAhead(size_t scanned, ListingsAhead listings)
    : scan_(std::make_unique<Scan>(Scan{scanned, std::move(listings)})) {}

void SubFoldersAhead::ReadAhead(FolderReader& reader, int fd, dev_t device, const char* records,
                                size_t taken, size_t filled) {
  if (!reader.Wanted()) return;
  if (!scan_) scan_ = std::make_unique<Scan>();
  const size_t from = scan_->Scanned == Scan::kNotBegun ? taken : scan_->Scanned;
  scan_->Scanned = ReadSubFoldersAhead(reader, fd, device, records, from, filled, scan_->Listings);
}

void SubFoldersAhead::NewRecords() {
  if (scan_) scan_->Scanned = Scan::kNotBegun;
}

bool SubFoldersAhead::AwaitRecords(const FolderReader& reader, size_t filled) const {
  return scan_ && scan_->Scanned < filled && reader.Wanted();
}

std::shared_ptr<PosixListingAhead> SubFoldersAhead::Take(FolderReader& reader,
                                                         std::string_view name) {
  if (!scan_ || scan_->Listings.empty()) return nullptr;
  return std::static_pointer_cast<PosixListingAhead>(
      reader.Take(scan_->Listings, [name](const ListingAhead& listing) {
        return static_cast<const PosixListingAhead&>(listing).Name() == name;
      }));
}

void SubFoldersAhead::Discard(FolderReader& reader) {
  if (scan_) reader.Discard(scan_->Listings);
}

std::unique_ptr<PosixSearch> TakeOverReadAhead(PosixSearch& parent, std::string_view name,
                                               ListingStack& stack) {
  const dev_t device = parent.Device();
  if (const std::shared_ptr<PosixListingAhead> ahead = parent.TakeAhead(name)) {
    if (ahead->Opened() &&
        StillListedAs(parent.Fd(), ahead->Name(), device, ahead->OpenedIdentity())) {
      auto search =
          std::make_unique<PosixSearch>(ahead->TakeOver(), std::string(name), device, stack);
      // The walk goes down first: the folders below this one are wanted sooner.
      search->ReadAhead();
      parent.ReadAhead();
      return search;
    }
    stack.Reader.Discard(ahead->Below);
    ahead->Close();
  }
  parent.ReadAhead();
  return nullptr;
}

void StopReadingAhead(ListingStack& stack) {
  stack.Reader.Unusable();
  for (PosixSearch* listing : stack.Path()) listing->DiscardAhead();
}

}  // namespace oldsweep::linux_host
