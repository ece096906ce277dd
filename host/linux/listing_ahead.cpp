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

// Every listing carries "." and "..", which would send the reading back into the same folder or up
// to its parent. A name such as "..." is an ordinary one and passes.
bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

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

class PosixListingAhead : public ListingAhead {
 public:
  PosixListingAhead(FolderReader& reader, std::shared_ptr<SharedFolder> parent, const char* name,
                    dev_t device)
      : ListingAhead(name), reader_(reader), parent_(std::move(parent)), device_(device) {}
  ~PosixListingAhead() override { Close(); }
  PosixListingAhead(const PosixListingAhead&) = delete;
  PosixListingAhead& operator=(const PosixListingAhead&) = delete;

  bool Opened() const { return fd_ >= 0; }
  Identity OpenedIdentity() const { return identity_; }
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // For the thread that awaited it.
  FolderReadAhead TakeOver() {
    // Leaving -1 behind passes ownership on: Close and the destructor then have nothing to close.
    return {std::exchange(fd_, -1), std::move(records_), filled_, reachedEnd_, std::move(Below)};
  }

  // The calls are measured as the walk measures its own: an opening, then a reading.
  void Run() override {
    auto start = std::chrono::steady_clock::now();
    fd_ = OpenSubFolderAt(parent_->Fd(), Name().c_str());
    if (fd_ < 0 && Openat2Missing(errno)) reader_.Unusable();
    parent_.reset();
    // What the folder opened is, for the walk's check, counts as part of opening it: the walk
    // makes one call where this makes two, and a step up must not pass for a gain by the extra.
    struct stat opened;
    if (fd_ >= 0 && fstat(fd_, &opened) != 0) Close();
    start = RecordSince(start, 0);
    if (fd_ < 0) return;
    identity_ = IdentityOf(opened);
    alignas(dirent64) char buffer[kListingBufferSize];
    filled_ = static_cast<size_t>(std::max<ssize_t>(ReadRecords(fd_, buffer, reachedEnd_), 0));
    RecordSince(start, filled_);
    records_ = std::make_unique_for_overwrite<char[]>(filled_);
    std::memcpy(records_.get(), buffer, filled_);
    reader_.Hold(*this, filled_);
    RecordsOf records(reader_, fd_, device_, records_.get(), filled_);
    Below.ReadFrom(reader_, records, 0);
  }

 private:
  std::chrono::steady_clock::time_point RecordSince(std::chrono::steady_clock::time_point start,
                                                    size_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    reader_.Record(now - start, bytes);
    return now;
  }

  FolderReader& reader_;
  std::shared_ptr<SharedFolder> parent_;
  const dev_t device_;
  int fd_ = -1;
  Identity identity_{};
  std::unique_ptr<char[]> records_;
  size_t filled_ = 0;
  bool reachedEnd_ = false;
};

RecordsOf::RecordsOf(FolderReader& reader, int fd, dev_t device, const char* records, size_t filled)
    : reader_(reader), fd_(fd), device_(device), records_(records), filled_(filled) {}

RecordsOf::~RecordsOf() = default;

// Records vary in length, so the next offset comes from the record itself. An entry whose type the
// file system left out doesn't count as a sub-folder here; the walk looks its type up later.
size_t RecordsOf::Next(size_t at, bool& isSubFolder) const {
  const auto* record = reinterpret_cast<const dirent64*>(records_ + at);
  isSubFolder = record->d_type == DT_DIR && !IsDotName(record->d_name);
  return at + record->d_reclen;
}

std::shared_ptr<ListingAhead> RecordsOf::OpenAhead(size_t at) {
  // One duplicate serves all the folders opened from these records, and closes when the last of
  // its holders lets go.
  if (!shared_) {
    const int held = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return nullptr;
    shared_ = std::make_shared<SharedFolder>(held);
  }
  const auto* record = reinterpret_cast<const dirent64*>(records_ + at);
  return std::make_shared<PosixListingAhead>(reader_, shared_, record->d_name, device_);
}

std::unique_ptr<PosixSearch> TakeOverReadAhead(PosixSearch& parent, std::string_view name,
                                               ListingStack& stack) {
  const dev_t device = parent.Device();
  if (const auto ahead = std::static_pointer_cast<PosixListingAhead>(parent.TakeAhead(name))) {
    if (ahead->Opened() &&
        StillListedAs(parent.Fd(), ahead->Name(), device, ahead->OpenedIdentity())) {
      auto search =
          std::make_unique<PosixSearch>(ahead->TakeOver(), std::string(name), device, stack);
      // The walk goes down first: the folders below this one are wanted sooner.
      search->ReadAhead();
      parent.ReadAhead();
      return search;
    }
    // The folder failed to open or its name now leads elsewhere, so what was read below it is
    // dropped too, and null makes the caller open the folder afresh.
    ahead->Below.Discard(stack.Reader());
    ahead->Close();
  }
  parent.ReadAhead();
  return nullptr;
}

void StopReadingAhead(ListingStack& stack) {
  stack.Reader().Unusable();
  for (PosixSearch* listing : stack.Path()) listing->DiscardAhead();
}

}  // namespace oldsweep::linux_host
