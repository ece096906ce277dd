#include "host/linux/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "host/folder_reader.h"
#include "host/linux/folder_files.h"
#include "host/linux/records.h"

namespace oldsweep::linux_host {
namespace {

// Some file systems leave the type out of the listing.
unsigned char TypeByLookup(int folder, const char* name) {
  struct stat info;
  if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(info.st_mode)) return DT_REG;
  if (S_ISDIR(info.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

// The folder `levels` folders above `fd`, climbed a bounded stretch at a time so that no path
// grows past the system's limit.
int OpenAbove(int fd, int levels) {
  constexpr int kStretch = 256;
  int owned = -1;
  for (int at = fd; at >= 0 && levels > 0;) {
    const int stretch = std::min(levels, kStretch);
    std::string up = "..";
    for (int i = 1; i < stretch; ++i) up += "/..";
    const int next = openat(at, up.c_str(), kFolderFlags);
    if (owned >= 0) close(owned);
    owned = at = next;
    levels -= stretch;
  }
  return owned;
}

}  // namespace

PosixSearch::PosixSearch(int fd, std::string name, dev_t device, ListingStack& stack)
    : fd_(fd), name_(std::move(name)), device_(device), stack_(stack) {
  stack_.Push(*this);
}

PosixSearch::PosixSearch(FolderReadAhead ahead, std::string name, dev_t device, ListingStack& stack)
    : PosixSearch(ahead.Fd, std::move(name), device, stack) {
  buffer_ = std::move(ahead.Records);
  bufferFrom_ = BufferFrom::ReadAhead;
  filled_ = ahead.Filled;
  reading_ = ahead.ReachedEnd ? Reading::LastRecords : Reading::On;
  ahead_ = std::move(ahead.Below);
}

PosixSearch::~PosixSearch() {
  if (files_) files_->Detach();
  ahead_.Discard(stack_.Reader());
  DropBuffer();
  const int handOver = fd_ >= 0 ? fd_ : reopenFrom_;
  const int levels = fd_ >= 0 ? 1 : reopenLevels_ + 1;
  if (!stack_.Pop(handOver, levels) && handOver >= 0) close(handOver);
}

void PosixSearch::ReleaseBuffer() {
  if (!buffer_) return;
  DropBuffer();
  if (used_ < filled_) SeekBeforeReading();
  used_ = filled_ = 0;
}

void PosixSearch::CloseFolder() {
  DropReopenFrom();
  if (fd_ < 0) return;
  ReleaseBuffer();
  struct stat info;
  if (fstat(fd_, &info) == 0) identity_ = IdentityOf(info);
  close(fd_);
  fd_ = -1;
  folder_ = FolderState::Parked;
}

void PosixSearch::ReturnTo(int descendant, int levels) {
  DropReopenFrom();
  reopenFrom_ = descendant;
  reopenLevels_ = levels;
  folder_ = FolderState::ToReopen;
}

void PosixSearch::ReadAhead() {
  if (!buffer_ || fd_ < 0 || !stack_.Reader().Wanted()) return;
  RecordsOf records(stack_.Reader(), fd_, device_, buffer_.get(), filled_);
  ahead_.ReadFrom(stack_.Reader(), records, used_);
}

std::shared_ptr<ListingAhead> PosixSearch::TakeAhead(std::string_view name) {
  return ahead_.Take(stack_.Reader(), name);
}

void PosixSearch::DiscardAhead() {
  ahead_.Discard(stack_.Reader());
}

FolderFiles& PosixSearch::Files() {
  if (!files_) files_ = std::make_shared<PosixFolderFiles>(*this);
  return *files_;
}

// Not where descriptors are scarce: the walk needs them more. The files held keep their own
// descriptor until the workers are done with them, not for as long as the listing lasts.
std::shared_ptr<FolderFiles> PosixSearch::Hold() {
  if (stack_.DescriptorsScarce) return nullptr;
  Files();
  if (!files_->Hold()) return nullptr;
  files_->Detach();
  return std::move(files_);
}

bool PosixSearch::Next(SearchEntry& entry) {
  while (const dirent64* record = NextRecord()) {
    std::string_view name = record->d_name;
    unsigned char type = record->d_type;
    if (type == DT_UNKNOWN) type = TypeByLookup(fd_, record->d_name);
    if (type != DT_REG && type != DT_DIR) continue;
    entry = SearchEntry{name, type == DT_DIR};
    return true;
  }
  return false;
}

bool PosixSearch::Seek(uint64_t place) {
  if (Fd() < 0) return false;
  DropBuffer();
  used_ = filled_ = 0;
  position_ = static_cast<off_t>(place);
  reading_ = Reading::SeekFirst;
  return true;
}

const dirent64* PosixSearch::NextRecord() {
  if (used_ == filled_ && !Refill()) return nullptr;
  auto* record = reinterpret_cast<const dirent64*>(buffer_.get() + used_);
  used_ += record->d_reclen;
  entryStart_ = position_;
  position_ = record->d_off;
  return record;
}

bool PosixSearch::Refill() {
  if (reading_ == Reading::Ended || Fd() < 0) return false;
  if (reading_ == Reading::LastRecords) return End();
  if (bufferFrom_ == BufferFrom::ReadAhead) DropBuffer();
  if (!buffer_) buffer_ = stack_.TakeBuffer();
  // A failure mid-listing ends it like its end does.
  if (reading_ == Reading::SeekFirst) {
    if (lseek(fd_, position_, SEEK_SET) != position_) return End();
    reading_ = Reading::On;
  }
  const auto start = std::chrono::steady_clock::now();
  bool reachedEnd = false;
  const ssize_t got = ReadRecords(fd_, buffer_.get(), reachedEnd);
  if (got <= 0) return End();
  reading_ = reachedEnd ? Reading::LastRecords : Reading::On;
  used_ = 0;
  filled_ = static_cast<size_t>(got);
  stack_.Reader().Record(std::chrono::steady_clock::now() - start, filled_);
  ahead_.NewRecords(0);
  ReadAhead();
  return true;
}

// The records stay while sub-folders among them wait to be read ahead.
bool PosixSearch::End() {
  reading_ = Reading::Ended;
  if (!ahead_.Waiting(stack_.Reader(), filled_)) DropBuffer();
  return false;
}

void PosixSearch::DropBuffer() {
  if (bufferFrom_ == BufferFrom::Stack) {
    stack_.GiveBack(std::move(buffer_));
  } else {
    buffer_.reset();
  }
  bufferFrom_ = BufferFrom::Stack;
}

// Records let go unread, or a folder opened again, leave the descriptor elsewhere than the
// listing had reached; an ended listing stays ended.
void PosixSearch::SeekBeforeReading() {
  if (reading_ != Reading::Ended) reading_ = Reading::SeekFirst;
}

// A folder moved away meanwhile ends its own listing; the walk goes on above it.
void PosixSearch::Reopen() {
  folder_ = FolderState::Parked;
  TakeIfSame(OpenAbove(reopenFrom_, reopenLevels_));
  DropReopenFrom();
  if (fd_ < 0) TakeIfSame(OpenByNames());
  if (fd_ < 0) {
    reading_ = Reading::Ended;
    return;
  }
  folder_ = FolderState::Open;
  SeekBeforeReading();
}

void PosixSearch::DropReopenFrom() {
  if (reopenFrom_ >= 0) close(reopenFrom_);
  reopenFrom_ = -1;
}

void PosixSearch::TakeIfSame(int fd) {
  if (fd < 0) return;
  struct stat info;
  if (identity_ && fstat(fd, &info) == 0 && IdentityOf(info) == *identity_) {
    fd_ = fd;
  } else {
    close(fd);
  }
}

// From the nearest folder still open down through the names of the folders between, each
// of which must still be the folder it was.
int PosixSearch::OpenByNames() const {
  const std::vector<PosixSearch*>& path = stack_.Path();
  size_t from = std::find(path.begin(), path.end(), this) - path.begin();
  while (from > 0 && !path[--from]->HoldsFolderOpen()) {
  }
  int fd = dup(path[from]->fd_);
  for (size_t i = from + 1; fd >= 0 && i < path.size(); ++i) {
    const PosixSearch& level = *path[i];
    const int next = openat(fd, level.name_.c_str(), kFolderFlags | O_NOFOLLOW);
    close(fd);
    fd = next;
    if (&level == this || fd < 0) return fd;
    struct stat info;
    if (!level.identity_ || fstat(fd, &info) != 0 || IdentityOf(info) != *level.identity_) {
      close(fd);
      return -1;
    }
  }
  return -1;
}

}  // namespace oldsweep::linux_host
