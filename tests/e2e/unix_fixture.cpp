#include "unix_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "setup_error.h"

namespace oldsweep::e2e {

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Pipe MakePipe() {
  int ends[2];
  RequireCall(pipe2(ends, O_CLOEXEC) == 0, "create a pipe");
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Owner Nobody() {
  const passwd* nobody = getpwnam("nobody");
  Require(nobody != nullptr, "there is no user 'nobody'");
  return {nobody->pw_uid, nobody->pw_gid};
}

void SetOwner(const std::filesystem::path& path, Owner owner) {
  RequireCall(lchown(path.c_str(), owner.User, owner.Group) == 0, "chown " + path.string());
}

std::optional<std::string> FindProgram(const std::string& name) {
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    if (access(path.c_str(), X_OK) == 0) return path.string();
  }
  return std::nullopt;
}

}  // namespace oldsweep::e2e
