#include "host/linux/start_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "host/linux/descriptors.h"
#include "host/linux/folder.h"

namespace oldsweep::linux_host {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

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

  // A call on the path failed.
  static int Fail(int fd) {
    const int error = errno;
    if (fd >= 0) close(fd);
    if (fd < 0 && OutOfDescriptors(error)) ThrowOutOfDescriptors(error);
    return -1;
  }

  int at_ = -1;
  struct stat here_ {};
  std::vector<OwedTarget> owedTo_;
};

}  // namespace

int OpenStartFolder(const std::string& path) {
  return StartPathWalker().Open(path);
}

}  // namespace oldsweep::linux_host
