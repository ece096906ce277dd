// The Linux host: folders are held open by descriptor, and every sub-folder, date lookup and
// removal goes relative to its folder's descriptor without following links, so a folder swapped
// for a link while the run is under way cannot lead it outside the start tree.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "host/buffered_output.h"

namespace oldsweep {
namespace {

constexpr size_t kListingBufferSize = 32 * 1024;
constexpr size_t kBufferedListings = 8;
constexpr size_t kSpareBuffers = 2;
constexpr size_t kReservedDescriptors = 32;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

class PosixSearch;

// Only the innermost few listings of the walk keep a buffer of records, and only as many as the
// descriptor limit allows keep their folder open: a tree thousands of folders deep would
// otherwise hold a buffer per level and could run out of descriptors. An outer listing lets its
// buffer go and later reads on from the position it had reached. One that lets its folder go
// reopens it, when the walk climbs back, as the parent of the folder just left, after checking
// that it is the same folder.
class ListingStack {
 public:
  using Buffer = std::unique_ptr<char[]>;

  explicit ListingStack(size_t openFolders) : openFolders_(openFolders) {}
  void Push(PosixSearch& listing);
  void Pop(int leavingFd);
  /// Lets the outermost listing still holding its folder open let it go, the innermost one
  /// excepted; false when there is none.
  bool CloseOutermostFolder();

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

 private:
  size_t openFolders_;
  std::vector<PosixSearch*> open_;
  std::vector<Buffer> spare_;
};

class PosixSearch : public FolderSearch {
 public:
  PosixSearch(int fd, ListingStack& stack) : fd_(fd), stack_(stack) { stack_.Push(*this); }
  ~PosixSearch() override {
    stack_.GiveBack(std::move(buffer_));
    stack_.Pop(fd_);
    if (fd_ >= 0) close(fd_);
  }
  PosixSearch(const PosixSearch&) = delete;
  PosixSearch& operator=(const PosixSearch&) = delete;

  void ReleaseBuffer() {
    if (!buffer_) return;
    stack_.GiveBack(std::move(buffer_));
    if (used_ < filled_) mustSeek_ = true;
    used_ = filled_ = 0;
  }

  void CloseFolder() {
    if (fd_ < 0) return;
    ReleaseBuffer();
    struct stat info;
    if (fstat(fd_, &info) == 0) identity_ = {info.st_dev, info.st_ino};
    close(fd_);
    fd_ = -1;
  }

  void Reopen(int childFd) {
    if (fd_ >= 0 || childFd < 0 || !identity_) return;
    const int fd = openat(childFd, "..", kFolderFlags | O_NOFOLLOW);
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && identity_ == Identity{info.st_dev, info.st_ino}) {
      fd_ = fd;
      mustSeek_ = true;
      return;
    }
    // The folder has moved away from above the one just left: stop here rather than follow.
    if (fd >= 0) close(fd);
    ended_ = true;
  }

  int Fd() const { return fd_; }
  bool HoldsFolderOpen() const { return fd_ >= 0; }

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

 private:
  const dirent64* NextRecord() {
    if (used_ == filled_ && !Refill()) return nullptr;
    auto* record = reinterpret_cast<const dirent64*>(buffer_.get() + used_);
    used_ += record->d_reclen;
    position_ = record->d_off;
    return record;
  }

  bool Refill() {
    if (ended_) return false;
    if (!buffer_) buffer_ = stack_.TakeBuffer();
    if (mustSeek_ && lseek(fd_, position_, SEEK_SET) == position_) mustSeek_ = false;
    const ssize_t got = mustSeek_ ? -1 : getdents64(fd_, buffer_.get(), kListingBufferSize);
    if (got <= 0) {
      // A failure mid-listing ends it like its end does.
      ended_ = true;
      stack_.GiveBack(std::move(buffer_));
      return false;
    }
    used_ = 0;
    filled_ = static_cast<size_t>(got);
    return true;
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
  ListingStack& stack_;
  ListingStack::Buffer buffer_;
  using Identity = std::pair<dev_t, ino_t>;
  std::optional<Identity> identity_;  // recorded when parked
  size_t used_ = 0;
  size_t filled_ = 0;
  off_t position_ = 0;  // just past the last record taken
  bool mustSeek_ = false;
  bool ended_ = false;
};

void ListingStack::Push(PosixSearch& listing) {
  open_.push_back(&listing);
  const size_t depth = open_.size();
  if (depth > kBufferedListings) open_[depth - 1 - kBufferedListings]->ReleaseBuffer();
  if (depth > openFolders_) open_[depth - 1 - openFolders_]->CloseFolder();
}

bool ListingStack::CloseOutermostFolder() {
  for (size_t i = 0; i + 1 < open_.size(); ++i) {
    if (open_[i]->HoldsFolderOpen()) {
      open_[i]->CloseFolder();
      return true;
    }
  }
  return false;
}

void ListingStack::Pop(int leavingFd) {
  open_.pop_back();
  if (!open_.empty()) open_.back()->Reopen(leavingFd);
}

int FdOf(FolderSearch& search) {
  return static_cast<PosixSearch&>(search).Fd();
}

class PosixHost : public BufferedOutputHost {
 public:
  PosixHost(int argc, char** argv) : argc_(argc), argv_(argv), listings_(OpenFolderBudget()) {
    tzset();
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
    return SearchOf(open(path.c_str(), kFolderFlags));
  }

  std::unique_ptr<FolderSearch> SearchSubFolder(FolderSearch& parent, std::string_view name,
                                                const std::string&) override {
    const std::string ownName(name);
    for (;;) {
      const int fd = openat(FdOf(parent), ownName.c_str(), kFolderFlags | O_NOFOLLOW);
      // Descriptors may run short of the budget (another part of the process holds some):
      // then an outer folder is let go for this one.
      if (fd >= 0 || errno != EMFILE || !listings_.CloseOutermostFolder()) return SearchOf(fd);
    }
  }

  std::optional<CivilDate> LastWriteDate(FolderSearch& search, const SearchEntry& entry) override {
    const std::string name(entry.Name);
    struct stat info;
    if (fstatat(FdOf(search), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    struct tm local;
    if (!localtime_r(&info.st_mtime, &local)) return std::nullopt;
    const int year = local.tm_year + 1900;
    if (year < 1980 || year > 2107) return std::nullopt;
    return CivilDate{year, local.tm_mon + 1, local.tm_mday};
  }

  // The date above came from an exact lookup of the name that did not follow links, made just
  // now; a file that has gone since makes the removal report it gone.
  bool StillExists(FolderSearch&, const SearchEntry&, const std::string&, bool) override {
    return true;
  }

  Removal Remove(FolderSearch& search, const SearchEntry& entry, const std::string&) override {
    const std::string name(entry.Name);
    if (unlinkat(FdOf(search), name.c_str(), 0) == 0) return Removal::Removed;
    // EISDIR: a folder has taken the file's name, so the file itself is gone.
    if (errno == ENOENT || errno == EISDIR) return Removal::Gone;
    return Removal::Refused;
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
      if (wrote < 0 && errno == EINTR) continue;
      return wrote > 0 ? static_cast<size_t>(wrote) : 0;
    }
  }

 private:
  std::unique_ptr<FolderSearch> SearchOf(int fd) {
    if (fd < 0) return nullptr;
    return std::make_unique<PosixSearch>(fd, listings_);
  }

  // Every level of the walk holds its folder open while it can; a deep tree needs more than the
  // usual soft limit. Gives how many folders may stay open, leaving some descriptors spare.
  static size_t OpenFolderBudget() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kReservedDescriptors;
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    const size_t descriptors = limit.rlim_cur;
    const size_t reserved = std::min(kReservedDescriptors, descriptors / 2);
    return std::max<size_t>(descriptors - reserved, 1);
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
  ListingStack listings_;
  CivilDate today_{};
  time_t todayStart_ = 0;
  time_t todayEnd_ = 0;
};

}  // namespace

std::unique_ptr<Host> MakeHost(int argc, char** argv) {
  return std::make_unique<PosixHost>(argc, argv);
}

}  // namespace oldsweep
