#include "temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "setup_error.h"

namespace oldsweep::e2e {

TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "oldsweep-e2e-XXXXXX").string();
  RequireCall(mkdtemp(pattern.data()) != nullptr, "create a temporary folder " + pattern);
  root_ = pattern;
}

TempTree::~TempTree() {
  // A test may have taken away write rights; give them back so the tree can go.
  std::error_code ignored;
  for (fs::recursive_directory_iterator it(root_, ignored), end; it != end; it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(root_, ignored);
}

fs::path TempTree::Prepare(const fs::path& relative) const {
  const fs::path path = root_ / relative;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  Require(!error, "create folder " + path.parent_path().string() + ": " + error.message());
  return path;
}

fs::path TempTree::Folder(const fs::path& relative) const {
  const fs::path path = Prepare(relative);
  std::error_code error;
  fs::create_directories(path, error);
  Require(!error, "create folder " + path.string() + ": " + error.message());
  return path;
}

fs::path TempTree::File(const fs::path& relative, time_t written) const {
  const fs::path path = Prepare(relative);
  std::ofstream(path) << relative.string() << '\n';
  Require(fs::is_regular_file(path), "create file " + path.string());
  SetWriteTime(path, written);
  return path;
}

fs::path TempTree::Symlink(const fs::path& relative, const fs::path& target, time_t written) const {
  const fs::path path = Prepare(relative);
  RequireCall(symlink(target.c_str(), path.c_str()) == 0, "create link " + path.string());
  SetWriteTime(path, written);
  return path;
}

fs::path TempTree::Fifo(const fs::path& relative, time_t written) const {
  const fs::path path = Prepare(relative);
  RequireCall(mkfifo(path.c_str(), 0644) == 0, "create FIFO " + path.string());
  SetWriteTime(path, written);
  return path;
}

fs::path TempTree::Socket(const fs::path& relative, time_t written) const {
  const fs::path path = Prepare(relative);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  Require(path.string().size() < sizeof address.sun_path, "socket path too long: " + path.string());
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  RequireCall(fd >= 0, "create a socket");
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  RequireCall(bound, "bind socket " + path.string());
  SetWriteTime(path, written);
  return path;
}

fs::path TempTree::CharacterDevice(const fs::path& relative, time_t written) const {
  const fs::path path = Prepare(relative);
  RequireCall(mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0,
              "create device node " + path.string());
  SetWriteTime(path, written);
  return path;
}

void SetWriteTime(const fs::path& path, time_t written) {
  const timespec times[2] = {{written, 0}, {written, 0}};
  RequireCall(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0,
              "set the write time of " + path.string());
  struct stat info;
  RequireCall(lstat(path.c_str(), &info) == 0, "stat " + path.string());
  Require(info.st_mtime == written,
          "the file system does not keep the write time given to " + path.string());
}

bool Exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

std::vector<ListedEntry> ReadListing(const fs::path& folder) {
  DIR* listing = opendir(folder.c_str());
  RequireCall(listing != nullptr, "list " + folder.string());
  std::vector<ListedEntry> entries;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::file_status status = fs::symlink_status(folder / name);
    if (fs::is_directory(status) || fs::is_regular_file(status)) {
      entries.push_back({name, fs::is_directory(status)});
    }
  }
  closedir(listing);
  return entries;
}

}  // namespace oldsweep::e2e
