// The Linux host: folders are held open by descriptor, and every sub-folder, date lookup and
// removal goes relative to its folder's descriptor without following links, so a folder swapped
// for a link while the run is under way cannot lead it outside the start tree. Mounted folders
// are never entered, and the walk holds a fixed number of descriptors however deep the tree.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>

#include "host/buffered_output.h"
#include "host/folder_reader.h"

namespace oldsweep {
namespace {

constexpr size_t kListingBufferSize = 32 * 1024;
constexpr size_t kRoomForAnotherRead = 2048;
constexpr size_t kBufferedListings = 8;
constexpr size_t kSpareBuffers = 2;
// Folders the walk keeps open at most, whatever the depth of the tree and the descriptor limits:
// enough for the usual tree to be walked without reopening anything.
constexpr size_t kFolderBudget = 256;
constexpr size_t kReservedDescriptors = 32;
// Descriptors the workers may hold beside the walk's: the folders whose files they settle, and
// for each listing read ahead its own and, until it is read, its parent's.
constexpr size_t kWorkerDescriptors = 64 + 2 * FolderReader::kMostListingsAhead;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

using Identity = std::pair<dev_t, ino_t>;

Identity IdentityOf(const struct stat& info) {
  return {info.st_dev, info.st_ino};
}

[[noreturn]] void ThrowSystemError(int error) {
  throw std::runtime_error(std::strerror(error));
}

class PosixSearch;

// Only the innermost few listings of the walk keep a buffer of records, and only the start folder
// and the innermost folders up to the budget keep their folder open. An outer listing lets its
// buffer go and later reads on from the position it had reached. One that lets its folder go
// reopens it when the walk climbs back: as the parent of the folder just left, or else by its
// names from the start folder, after checking that it is the same folder.
class ListingStack {
 public:
  using Buffer = std::unique_ptr<char[]>;

  // GiveBack runs as listings are destroyed: it must not allocate.
  ListingStack(size_t openFolders, FolderReader& reader)
      : Reader(reader), openFolders_(std::max<size_t>(openFolders, 1)) {
    spare_.reserve(kSpareBuffers);
  }
  void Push(PosixSearch& listing);
  /// The innermost listing ends; `descendant` is a folder below the next one, `levels` folders
  /// down, for it to be opened again from. True when that listing took the descriptor over.
  bool Pop(int descendant, int levels);
  /// Lets the outermost listing still holding its folder open let it go, the start folder and
  /// the innermost one excepted; false when there is none.
  bool CloseOutermostFolder();
  /// The listings from the start folder down to the innermost, in that order.
  const std::vector<PosixSearch*>& Path() const { return open_; }

  // Buffers go round between the listings rather than back to the allocator each time.
  Buffer TakeBuffer() {
    if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(kListingBufferSize);
    Buffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void GiveBack(Buffer buffer) {
    if (buffer && spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
  }

  /// What reads the listings' sub-folders ahead of the walk.
  FolderReader& Reader;
  /// The walk needs every descriptor it can have: no folder is held beside it.
  bool DescriptorsScarce = false;

 private:
  size_t openFolders_;
  std::vector<PosixSearch*> open_;
  size_t firstOpen_ = 1;  // listings 1 up to this one have let their folder go
  std::vector<Buffer> spare_;
};

// How a sub-folder is opened, by the walk and ahead of it alike: never through a link, never
// into a mount point (another file system, a bind mount of any, an automount point, which is not
// triggered).
open_how SubFolderHow() {
  open_how how{};
  how.flags = kFolderFlags | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return how;
}

int OpenSubFolderAt(int parent, const char* name) {
  const open_how how = SubFolderHow();
  return static_cast<int>(syscall(SYS_openat2, parent, name, &how, sizeof how));
}

// Kernels before 5.6, and sandboxes that filter it, have no openat2.
bool Openat2Missing(int error) {
  return error == ENOSYS || error == EPERM || error == E2BIG;
}

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the next records of the listing of `fd` into `buffer`, of kListingBufferSize bytes. Some
// file systems (FUSE, shares through it) give a page at a time: the rest of the folder, up to the
// buffer, and its end are read now, before the lookups of its files are under way, as there a
// listing waits for every lookup in its folder. Gives the bytes read, or what the first read
// gave when it read none; `reachedEnd` is set when the end was seen.
ssize_t ReadRecords(int fd, char* buffer, bool& reachedEnd) {
  const ssize_t first = getdents64(fd, buffer, kListingBufferSize);
  if (first <= 0) {
    reachedEnd = first == 0;
    return first;
  }
  size_t filled = static_cast<size_t>(first);
  while (kListingBufferSize - filled >= kRoomForAnotherRead) {
    const ssize_t more = getdents64(fd, buffer + filled, kListingBufferSize - filled);
    if (more == 0) reachedEnd = true;
    if (more <= 0) break;
    filled += static_cast<size_t>(more);
  }
  return static_cast<ssize_t>(filled);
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
  int TakeFd() { return std::exchange(fd_, -1); }
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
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
    Filled = static_cast<size_t>(std::max<ssize_t>(ReadRecords(fd_, buffer, ReachedEnd), 0));
    Records = std::make_unique_for_overwrite<char[]>(Filled);
    std::memcpy(Records.get(), buffer, Filled);
    reader_.Hold(*this, Filled);
    reader_.Record(std::chrono::steady_clock::now() - start, Filled);
    if (reader_.Wanted()) {
      Scanned = ReadSubFoldersAhead(reader_, fd_, device_, Records.get(), 0, Filled, Below);
    }
  }
  // For the thread that awaited it.
  std::unique_ptr<char[]> Records;
  size_t Filled = 0;
  bool ReachedEnd = false;
  size_t Scanned = 0;  // of the records, those whose sub-folders are being read ahead

 private:
  FolderReader& reader_;
  std::shared_ptr<SharedFolder> parent_;
  const std::string name_;
  const dev_t device_;
  int fd_ = -1;
  Identity identity_{};
};

// A folder opened ahead may have been moved, swapped for a link or another folder, or mounted
// over since: the walk takes it only where its name in `parent` still leads to it, a plain
// folder on the parent's `device`, so that what the walk enters is what it would open now.
bool StillListedAs(int parent, const std::string& name, dev_t device, Identity opened) {
  struct statx info;
  if (statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO,
            &info) != 0) {
    return false;
  }
  const uint64_t mounted = STATX_ATTR_MOUNT_ROOT | STATX_ATTR_AUTOMOUNT;
  return S_ISDIR(info.stx_mode) && !(info.stx_attributes & info.stx_attributes_mask & mounted) &&
         makedev(info.stx_dev_major, info.stx_dev_minor) == device &&
         Identity(device, info.stx_ino) == opened;
}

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

std::optional<CivilDate> DateOfFile(int folder, std::string_view name) {
  const std::string ownName(name);
  struct stat info;
  if (fstatat(folder, ownName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  struct tm local;
  if (!localtime_r(&info.st_mtime, &local)) return std::nullopt;
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return std::nullopt;
  return CivilDate{year, local.tm_mon + 1, local.tm_mday};
}

Removal RemoveFile(int folder, std::string_view name) {
  const std::string ownName(name);
  if (unlinkat(folder, ownName.c_str(), 0) == 0) return Removal::Removed;
  // EISDIR: a folder has taken the file's name, so the file itself is gone.
  if (errno == ENOENT || errno == EISDIR) return Removal::Gone;
  return Removal::Refused;
}

// The files of one listed folder. The walk's thread looks them up relative to the listing's
// descriptor, which the listing may let go and open again; once held, they are looked up through
// a descriptor of their own, so that they can be settled on the workers after the listing ends.
class PosixFolderFiles : public FolderFiles {
 public:
  explicit PosixFolderFiles(PosixSearch& listing) : listing_(&listing) {}
  ~PosixFolderFiles() override {
    if (held_ >= 0) close(held_);
  }
  PosixFolderFiles(const PosixFolderFiles&) = delete;
  PosixFolderFiles& operator=(const PosixFolderFiles&) = delete;

  bool Hold();
  // The listing ends; only a held folder is still called, through its own descriptor.
  void Detach() { listing_ = nullptr; }

  std::optional<CivilDate> LastWriteDate(const SearchEntry& entry) override {
    return DateOfFile(Fd(), entry.Name);
  }

  // The date lookup was the existence test: an exact lookup of the name that did not follow
  // links. A removal on the workers comes seconds after it, and the file may have been written
  // again meanwhile: its date is read again right before.
  Settlement Settle(const SearchEntry& entry, bool remove, const AgeRule& qualifies,
                    DateRead judged) override {
    if (!remove) return Settlement::Present;
    const int fd = Fd();
    if (judged == DateRead::AWhileAgo) {
      const std::optional<CivilDate> written = DateOfFile(fd, entry.Name);
      if (!written) return Settlement::Missing;
      if (!qualifies.Qualifies(*written)) return Settlement::Young;
    }
    return SettlementOf(RemoveFile(fd, entry.Name));
  }

 private:
  int Fd();

  PosixSearch* listing_;
  int held_ = -1;
};

class PosixSearch : public FolderSearch {
 public:
  PosixSearch(int fd, std::string name, dev_t device, ListingStack& stack)
      : fd_(fd), name_(std::move(name)), device_(device), stack_(stack) {
    stack_.Push(*this);
  }
  // Takes over a folder opened and read ahead of the walk.
  PosixSearch(PosixListingAhead& ahead, std::string name, dev_t device, ListingStack& stack)
      : PosixSearch(ahead.TakeFd(), std::move(name), device, stack) {
    buffer_ = std::move(ahead.Records);
    fullBuffer_ = false;
    filled_ = ahead.Filled;
    reachedEnd_ = ahead.ReachedEnd;
    ahead_ = std::make_unique<Ahead>();
    ahead_->Scanned = ahead.Scanned;
    ahead_->Listings = std::move(ahead.Below);
  }
  ~PosixSearch() override {
    if (files_) files_->Detach();
    if (ahead_) stack_.Reader.Discard(ahead_->Listings);
    DropBuffer();
    const int handOver = fd_ >= 0 ? fd_ : reopenFrom_;
    const int levels = fd_ >= 0 ? 1 : reopenLevels_ + 1;
    if (!stack_.Pop(handOver, levels) && handOver >= 0) close(handOver);
  }
  PosixSearch(const PosixSearch&) = delete;
  PosixSearch& operator=(const PosixSearch&) = delete;

  void ReleaseBuffer() {
    if (!buffer_) return;
    DropBuffer();
    if (used_ < filled_) mustSeek_ = true;
    used_ = filled_ = 0;
  }

  // Has the sub-folders in the records at hand read ahead, as far as the bound allows.
  void ReadAhead() {
    FolderReader& reader = stack_.Reader;
    if (!buffer_ || fd_ < 0 || !reader.Wanted()) return;
    if (!ahead_) ahead_ = std::make_unique<Ahead>();
    // Where reading ahead begins part-way through the records, the walk has been through those
    // it took.
    const size_t from = ahead_->Scanned == Ahead::kNotBegun ? used_ : ahead_->Scanned;
    ahead_->Scanned =
        ReadSubFoldersAhead(reader, fd_, device_, buffer_.get(), from, filled_, ahead_->Listings);
  }

  // Sub-folder `name` as read ahead, if it was.
  std::shared_ptr<PosixListingAhead> TakeAhead(std::string_view name) {
    if (!ahead_ || ahead_->Listings.empty()) return nullptr;
    return std::static_pointer_cast<PosixListingAhead>(
        stack_.Reader.Take(ahead_->Listings, [name](const ListingAhead& listing) {
          return static_cast<const PosixListingAhead&>(listing).Name() == name;
        }));
  }

  void DiscardAhead() {
    if (ahead_) stack_.Reader.Discard(ahead_->Listings);
  }

  void CloseFolder() {
    DropReopenFrom();
    if (fd_ < 0) return;
    ReleaseBuffer();
    struct stat info;
    if (fstat(fd_, &info) == 0) identity_ = IdentityOf(info);
    close(fd_);
    fd_ = -1;
  }

  // The walk climbed back to this folder after letting it go. It is opened again only when it is
  // used, from `descendant` (`levels` folders below it, -1 for none) or by names: a folder whose
  // work is done ends unopened and hands the descendant on to its parent.
  void ReturnTo(int descendant, int levels) {
    DropReopenFrom();
    reopenFrom_ = descendant;
    reopenLevels_ = levels;
    mustReopen_ = true;
  }

  int Fd() {
    if (fd_ < 0 && mustReopen_) Reopen();
    return fd_;
  }
  dev_t Device() const { return device_; }
  bool HoldsFolderOpen() const { return fd_ >= 0; }

  FolderFiles& Files() override {
    if (!files_) files_ = std::make_shared<PosixFolderFiles>(*this);
    return *files_;
  }

  // Not where descriptors are scarce: the walk needs them more. The files held keep their own
  // descriptor until the workers are done with them, not for as long as the listing lasts.
  std::shared_ptr<FolderFiles> Hold() override {
    if (stack_.DescriptorsScarce) return nullptr;
    Files();
    if (!files_->Hold()) return nullptr;
    files_->Detach();
    return std::move(files_);
  }

  bool Next(SearchEntry& entry) override {
    while (const dirent64* record = NextRecord()) {
      std::string_view name = record->d_name;
      unsigned char type = record->d_type;
      if (type == DT_UNKNOWN) type = TypeByLookup(record->d_name);
      if (type != DT_REG && type != DT_DIR) continue;
      entry = SearchEntry{name, type == DT_DIR};
      return true;
    }
    return false;
  }

  uint64_t Tell() const override { return static_cast<uint64_t>(entryStart_); }

  bool Seek(uint64_t place) override {
    if (Fd() < 0) return false;
    DropBuffer();
    used_ = filled_ = 0;
    position_ = static_cast<off_t>(place);
    mustSeek_ = true;
    ended_ = false;
    reachedEnd_ = false;
    return true;
  }

 private:
  const dirent64* NextRecord() {
    if (used_ == filled_ && !Refill()) return nullptr;
    auto* record = reinterpret_cast<const dirent64*>(buffer_.get() + used_);
    used_ += record->d_reclen;
    entryStart_ = position_;
    position_ = record->d_off;
    return record;
  }

  bool Refill() {
    if (ended_ || Fd() < 0) return false;
    if (reachedEnd_ && !mustSeek_) return End();
    if (!fullBuffer_) DropBuffer();
    if (!buffer_) buffer_ = stack_.TakeBuffer();
    if (mustSeek_ && lseek(fd_, position_, SEEK_SET) == position_) {
      mustSeek_ = false;
      reachedEnd_ = false;
    }
    const auto start = std::chrono::steady_clock::now();
    const ssize_t got = mustSeek_ ? -1 : ReadRecords(fd_, buffer_.get(), reachedEnd_);
    // A failure mid-listing ends it like its end does.
    if (got <= 0) return End();
    used_ = 0;
    filled_ = static_cast<size_t>(got);
    stack_.Reader.Record(std::chrono::steady_clock::now() - start, filled_);
    if (ahead_) ahead_->Scanned = Ahead::kNotBegun;
    ReadAhead();
    return true;
  }

  // The records stay while sub-folders among them wait to be read ahead.
  bool End() {
    ended_ = true;
    if (!ahead_ || ahead_->Scanned >= filled_ || !stack_.Reader.Wanted()) DropBuffer();
    return false;
  }

  void DropBuffer() {
    if (fullBuffer_) {
      stack_.GiveBack(std::move(buffer_));
    } else {
      buffer_.reset();
    }
    fullBuffer_ = true;
  }

  // A folder moved away meanwhile ends its own listing; the walk goes on above it.
  void Reopen() {
    mustReopen_ = false;
    TakeIfSame(OpenAbove(reopenFrom_, reopenLevels_));
    DropReopenFrom();
    if (fd_ < 0) TakeIfSame(OpenByNames());
    if (fd_ < 0) ended_ = true;
    mustSeek_ = true;
  }

  // The folder `levels` folders above `fd`, climbed a bounded stretch at a time so that no path
  // grows past the system's limit.
  static int OpenAbove(int fd, int levels) {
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

  void DropReopenFrom() {
    if (reopenFrom_ >= 0) close(reopenFrom_);
    reopenFrom_ = -1;
  }

  void TakeIfSame(int fd) {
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
  int OpenByNames() const {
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

  // Some file systems leave the type out of the listing.
  unsigned char TypeByLookup(const char* name) const {
    struct stat info;
    if (fstatat(fd_, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(info.st_mode)) return DT_REG;
    if (S_ISDIR(info.st_mode)) return DT_DIR;
    return DT_UNKNOWN;
  }

  int fd_;
  std::string name_;  // in its parent folder
  dev_t device_;
  // Sub-folders being read ahead, in listing order; of the records, those scanned for them. Apart,
  // as most folders of a deep tree never have any.
  struct Ahead {
    static constexpr size_t kNotBegun = SIZE_MAX;
    size_t Scanned = kNotBegun;
    ListingsAhead Listings;
  };

  ListingStack& stack_;
  ListingStack::Buffer buffer_;
  std::unique_ptr<Ahead> ahead_;
  std::shared_ptr<PosixFolderFiles> files_;  // made when first asked for
  std::optional<Identity> identity_;         // recorded when parked
  size_t used_ = 0;
  size_t filled_ = 0;
  off_t position_ = 0;      // just past the last record taken
  off_t entryStart_ = 0;    // where the last record taken starts
  bool fullBuffer_ = true;  // of kListingBufferSize bytes, not records taken over as read ahead
  bool mustSeek_ = false;
  bool ended_ = false;
  bool reachedEnd_ = false;  // the system told the end of the listing, after the buffered records
  bool mustReopen_ = false;
  int reopenFrom_ = -1;  // a folder below, held until this one is opened again
  int reopenLevels_ = 0;
};

bool PosixFolderFiles::Hold() {
  if (held_ >= 0) return true;
  const int fd = listing_->Fd();
  held_ = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return held_ >= 0;
}

int PosixFolderFiles::Fd() {
  if (held_ >= 0) return held_;
  return listing_ ? listing_->Fd() : -1;
}

void ListingStack::Push(PosixSearch& listing) {
  open_.push_back(&listing);
  const size_t depth = open_.size();
  if (depth > kBufferedListings) open_[depth - 1 - kBufferedListings]->ReleaseBuffer();
  const size_t openCount = 1 + depth - std::min(firstOpen_, depth);
  if (openCount > openFolders_) CloseOutermostFolder();
}

bool ListingStack::CloseOutermostFolder() {
  if (firstOpen_ + 1 >= open_.size()) return false;
  open_[firstOpen_++]->CloseFolder();
  return true;
}

bool ListingStack::Pop(int descendant, int levels) {
  open_.pop_back();
  if (open_.empty()) return false;
  bool tookOver = false;
  if (firstOpen_ == open_.size() && firstOpen_ > 1) {
    --firstOpen_;
    open_.back()->ReturnTo(descendant, levels);
    tookOver = descendant >= 0;
  }
  firstOpen_ = std::min(firstOpen_, std::max<size_t>(open_.size(), 1));
  return tookOver;
}

PosixSearch& PosixSearchOf(FolderSearch& search) {
  return static_cast<PosixSearch&>(search);
}

// A link in a folder that an ordinary user owns is that user's to point anywhere: it is
// followed only where it leads to what the same user owns. In a sticky folder anyone may write
// to, a link is followed only when its owner owns the folder too, as the kernel itself does.
bool IsUnsafeLink(const struct stat& folder, const struct stat& link) {
  if (folder.st_uid != 0 && folder.st_uid != link.st_uid) return true;
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return shared && link.st_uid != folder.st_uid && link.st_uid != geteuid();
}

std::deque<std::string> ComponentsOf(std::string_view path) {
  std::deque<std::string> components;
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at && path.substr(at, end - at) != ".")
      components.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return components;
}

// Walks the start path one component at a time, following links only where that is safe (above).
class StartPathWalker {
 public:
  int Open(const std::string& path) {
    std::deque<std::string> rest = ComponentsOf(path);
    if (!Enter(open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC))) {
      return -1;
    }
    int links = 0;
    while (!rest.empty()) {
      const std::string name = std::move(rest.front());
      rest.pop_front();
      const int next = openat(at_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat info;
      if (next < 0 || fstat(next, &info) != 0) return Fail(next);
      if (S_ISLNK(info.st_mode)) {
        if (++links > kMaxLinks || IsUnsafeLink(here_, info)) return Refuse(next);
        const std::optional<std::string> target = TargetOf(next, info);
        close(next);
        if (!target) return Refuse(-1);
        if (here_.st_uid != 0) owedTo_.push_back({rest.size(), here_.st_uid});
        std::deque<std::string> components = ComponentsOf(*target);
        rest.insert(rest.begin(), components.begin(), components.end());
        if (target->starts_with('/') && !Enter(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))) {
          return -1;
        }
      } else {
        Enter(next, info);
      }
      if (!SettleOwedTargets(rest.size())) return Refuse(-1);
    }
    if (!SettleOwedTargets(0)) return Refuse(-1);
    const int fd = openat(at_, ".", kFolderFlags);
    return fd >= 0 ? fd : Fail(fd);
  }

  ~StartPathWalker() {
    if (at_ >= 0) close(at_);
  }

 private:
  struct OwedTarget {
    size_t RestWhenDone;  // the link's target is reached when this many components are left
    uid_t Owner;
  };

  bool Enter(int fd) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
      Fail(fd);
      return false;
    }
    Enter(fd, info);
    return true;
  }
  void Enter(int fd, const struct stat& info) {
    if (at_ >= 0) close(at_);
    at_ = fd;
    here_ = info;
  }

  // A link followed from a user's folder must lead to what that user owns.
  bool SettleOwedTargets(size_t restSize) {
    while (!owedTo_.empty() && restSize <= owedTo_.back().RestWhenDone) {
      if (here_.st_uid != owedTo_.back().Owner) return false;
      owedTo_.pop_back();
    }
    return true;
  }

  static std::optional<std::string> TargetOf(int link, const struct stat& info) {
    if (info.st_size <= 0 || info.st_size > PATH_MAX) return std::nullopt;
    std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
    const ssize_t length = readlinkat(link, "", target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(length));
    return target;
  }

  static int Refuse(int fd) {
    if (fd >= 0) close(fd);
    return -1;
  }

  // A call on the path failed. Running out of descriptors is no answer about the path: the run
  // cannot go on.
  static int Fail(int fd) {
    const int error = errno;
    if (fd >= 0) close(fd);
    if (fd < 0 && (error == EMFILE || error == ENFILE)) ThrowSystemError(error);
    return -1;
  }

  int at_ = -1;
  struct stat here_ {};
  std::vector<OwedTarget> owedTo_;
};

// Opens sub-folder `name` of `parent`, which lies on `device`, as SubFolderHow does. Without
// openat2, a look that triggers nothing comes first, and the folder opened must be the one
// looked at.
int OpenSubFolder(int parent, const char* name, dev_t device, bool& openat2Works) {
  if (openat2Works) {
    const int fd = OpenSubFolderAt(parent, name);
    if (fd >= 0 || !Openat2Missing(errno)) return fd;
    openat2Works = false;
  }
  struct statx info;
  if (statx(parent, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &info) !=
      0) {
    return -1;
  }
  const uint64_t mounted = STATX_ATTR_MOUNT_ROOT | STATX_ATTR_AUTOMOUNT;
  if (!S_ISDIR(info.stx_mode) || (info.stx_attributes & info.stx_attributes_mask & mounted) ||
      makedev(info.stx_dev_major, info.stx_dev_minor) != device) {
    errno = EXDEV;
    return -1;
  }
  const int fd = openat(parent, name, kFolderFlags | O_NOFOLLOW);
  struct stat opened;
  if (fd >= 0 &&
      (fstat(fd, &opened) != 0 || opened.st_dev != device || opened.st_ino != info.stx_ino)) {
    close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

class PosixHost : public BufferedOutputHost {
 public:
  PosixHost(int argc, char** argv) : PosixHost(argc, argv, FreeDescriptors()) {}
  PosixHost(int argc, char** argv, size_t freeDescriptors)
      : argc_(argc), argv_(argv), listings_(OpenFolderBudget(freeDescriptors), reader_) {
    listings_.DescriptorsScarce =
        freeDescriptors < kFolderBudget + kReservedDescriptors + kWorkerDescriptors;
    tzset();
    // A reader that quits makes the write fail, which stops the run with its status, rather than
    // a signal that would end it unreported.
    signal(SIGPIPE, SIG_IGN);
  }

  std::vector<std::string> Arguments() override {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc_; ++i) {
      if (argv_[i][0] != '\0') arguments.emplace_back(argv_[i]);
    }
    return arguments;
  }

  std::string CurrentFolder() override {
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    // A current folder that has been removed or cannot be named is still "." to open.
    return cwd ? std::string(cwd.get()) : std::string(".");
  }

  char Separator() const override { return '/'; }

  std::unique_ptr<FolderSearch> SearchFolder(const std::string& path) override {
    const int fd = StartPathWalker().Open(path);
    struct stat info;
    if (fd < 0) return nullptr;
    if (fstat(fd, &info) != 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<PosixSearch>(fd, std::string(), info.st_dev, listings_);
  }

  std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch& parent,
                                                std::string_view name) override {
    PosixSearch& listing = PosixSearchOf(parent);
    // A folder the walk may enter lies on its parent's file system.
    const dev_t device = listing.Device();
    std::string ownName(name);
    if (const std::shared_ptr<PosixListingAhead> ahead = listing.TakeAhead(name)) {
      if (ahead->Opened() &&
          StillListedAs(listing.Fd(), ownName, device, ahead->OpenedIdentity())) {
        auto search = std::make_unique<PosixSearch>(*ahead, std::move(ownName), device, listings_);
        // The walk goes down first: the folders below this one are wanted sooner.
        search->ReadAhead();
        listing.ReadAhead();
        return search;
      }
      reader_.Discard(ahead->Below);
      ahead->Close();
    }
    listing.ReadAhead();
    // Opening is not timed: where it is a round trip, so is reading the listing, which is.
    for (;;) {
      const int fd = OpenSubFolder(listing.Fd(), ownName.c_str(), device, openat2Works_);
      if (fd >= 0) {
        return std::make_unique<PosixSearch>(fd, std::move(ownName), device, listings_);
      }
      const int error = errno;
      if (error != EMFILE && error != ENFILE) return nullptr;
      // Descriptors may run short of the budget (the system's table is full, or the workers
      // hold more than was free): then an outer folder is let go for this one, or failing that,
      // every folder held ahead of the walk. With none left to let go, the walk cannot go on
      // without passing over folders unseen.
      if (!listings_.CloseOutermostFolder() && !StopHoldingAhead()) ThrowSystemError(error);
    }
  }

  // From here on the walk makes its calls alone, as the workers' descriptors are wanted for it.
  // False when it already did.
  bool StopHoldingAhead() {
    if (listings_.DescriptorsScarce) return false;
    listings_.DescriptorsScarce = true;
    reader_.Unusable();
    for (PosixSearch* listing : listings_.Path()) listing->DiscardAhead();
    return true;
  }

  // Reading ahead holds descriptors beside the walk's, and needs openat2 to open as the walk does.
  void ReadFoldersAhead(WorkPool& workers, ReadAhead when) override {
    if (!listings_.DescriptorsScarce && openat2Works_) reader_.Use(workers, when);
  }

  CivilDate Today() override {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < todayStart_ || now.tv_sec >= todayEnd_) LearnToday(now.tv_sec);
    return today_;
  }

  size_t WriteSome(std::string_view bytes) override {
    for (;;) {
      const ssize_t wrote = write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (wrote > 0) return static_cast<size_t>(wrote);
      if (wrote < 0 && errno == EINTR) continue;
      // An output left non-blocking by whoever started the run is waited for, not given up on.
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable()) continue;
      return 0;
    }
  }

 private:
  static bool WaitUntilWritable() {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    for (;;) {
      const int ready = poll(&output, 1, -1);
      if (ready > 0) return (output.revents & (POLLERR | POLLNVAL)) == 0;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // The descriptors the run may still open: its limit less those it inherited, which a job
  // started by a service manager or a shell may hold many of.
  static size_t FreeDescriptors() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const size_t open = OpenDescriptors(limit.rlim_cur);
    return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
  }

  static size_t OpenDescriptors(rlim_t limit) {
    if (DIR* listed = opendir("/proc/self/fd")) {
      size_t count = 0;
      while (const dirent* entry = readdir(listed)) count += entry->d_name[0] != '.';
      closedir(listed);
      return count - std::min<size_t>(count, 1);  // the listing's own
    }
    // Without /proc, each descriptor below the limit is asked after, up to a bound.
    constexpr rlim_t kMostAsked = 65536;
    size_t count = 0;
    for (rlim_t fd = 0; fd < std::min(limit, kMostAsked); ++fd) {
      count += fcntl(static_cast<int>(fd), F_GETFD) != -1;
    }
    return count;
  }

  // The walk keeps folders open up to a fixed budget, within the descriptors free at the start,
  // leaving some spare.
  static size_t OpenFolderBudget(size_t descriptors) {
    if (descriptors == 0) return 1;
    const size_t reserved = std::min(kReservedDescriptors, descriptors / 2);
    return std::clamp<size_t>(descriptors - reserved, 1, kFolderBudget);
  }

  // Caches today's date together with the span of seconds it covers, so that reading the date
  // for every file costs one clock read; mktime finds the true midnights across a DST change.
  void LearnToday(time_t now) {
    struct tm local;
    localtime_r(&now, &local);
    today_ = CivilDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    struct tm midnight {};
    midnight.tm_year = local.tm_year;
    midnight.tm_mon = local.tm_mon;
    midnight.tm_mday = local.tm_mday;
    midnight.tm_isdst = -1;
    todayStart_ = mktime(&midnight);
    midnight = tm{};
    midnight.tm_year = local.tm_year;
    midnight.tm_mon = local.tm_mon;
    midnight.tm_mday = local.tm_mday + 1;
    midnight.tm_isdst = -1;
    todayEnd_ = mktime(&midnight);
    // Where a zone skips midnight itself, mktime may land off the day; then cache nothing.
    if (todayStart_ > now || todayEnd_ <= now) todayStart_ = todayEnd_ = now;
  }

  int argc_;
  char** argv_;
  FolderReader reader_;
  ListingStack listings_;
  bool openat2Works_ = true;
  CivilDate today_{};
  time_t todayStart_ = 0;
  time_t todayEnd_ = 0;
};

}  // namespace

std::unique_ptr<Host> MakeHost(int argc, char** argv) {
  return std::make_unique<PosixHost>(argc, argv);
}

void WriteToStandardOutput(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t wrote = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
}

}  // namespace oldsweep
