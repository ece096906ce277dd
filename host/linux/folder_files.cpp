#include "host/linux/folder_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "host/linux/listing.h"

namespace oldsweep::linux_host {
namespace {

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

}  // namespace

PosixFolderFiles::~PosixFolderFiles() {
  if (held_ >= 0) close(held_);
}

bool PosixFolderFiles::Hold() {
  if (held_ >= 0) return true;
  const int fd = listing_->Fd();
  held_ = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return held_ >= 0;
}

std::optional<CivilDate> PosixFolderFiles::LastWriteDate(const SearchEntry& entry) {
  return DateOfFile(Fd(), entry.Name);
}

// The date lookup was the existence test: an exact lookup of the name that did not follow
// links. No call here removes a file only while its date qualifies: the caller read it right
// before.
Settlement PosixFolderFiles::Settle(const SearchEntry& entry, bool remove, const AgeRule&) {
  if (!remove) return Settlement::Present;
  return SettlementOf(RemoveFile(Fd(), entry.Name));
}

int PosixFolderFiles::Fd() {
  if (held_ >= 0) return held_;
  return listing_ ? listing_->Fd() : -1;
}

}  // namespace oldsweep::linux_host
