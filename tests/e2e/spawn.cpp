#include "spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <utility>

#include "setup_error.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {
namespace {

namespace fs = std::filesystem;

Fd OpenDevice(const char* path, int mode) {
  Fd device(open(path, mode | O_CLOEXEC));
  RequireCall(device.Get() >= 0, std::string("open ") + path);
  return device;
}

std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Identity {
  uid_t User;
  gid_t Group;
};

std::optional<Identity> ChildIdentity(bool unprivileged) {
  if (!unprivileged || geteuid() != 0) return std::nullopt;
  const passwd* nobody = getpwnam("nobody");
  Require(nobody != nullptr, "there is no user 'nobody' to run as");
  return Identity{nobody->pw_uid, nobody->pw_gid};
}

// What the child needs, all prepared before fork: after it only async-signal-safe calls remain.
struct ChildPlan {
  char** Argv;
  char** Envp;
  int Stdin;
  int Stdout;
  int Stderr;
  int StartReport;  // gets errno if the child cannot become the program
  const char* WorkingFolder;
  std::optional<Identity> As;
  unsigned DescriptorLimit;
};

bool LimitDescriptors(unsigned limit) {
  const rlimit both{limit, limit};
  return setrlimit(RLIMIT_NOFILE, &both) == 0;
}

[[noreturn]] void BecomeProgram(const ChildPlan& plan) {
  const bool ready = dup2(plan.Stdin, STDIN_FILENO) >= 0 && dup2(plan.Stdout, STDOUT_FILENO) >= 0 &&
                     dup2(plan.Stderr, STDERR_FILENO) >= 0 &&
                     (plan.WorkingFolder == nullptr || chdir(plan.WorkingFolder) == 0) &&
                     (!plan.As || (setgroups(0, nullptr) == 0 && setgid(plan.As->Group) == 0 &&
                                   setuid(plan.As->User) == 0)) &&
                     (plan.DescriptorLimit == 0 || LimitDescriptors(plan.DescriptorLimit));
  if (ready) execve(plan.Argv[0], plan.Argv, plan.Envp);
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = write(plan.StartReport, &error, sizeof error);
  _exit(127);
}

struct Outputs {
  std::string Out;
  std::string Err;
  bool TimedOut = false;
};

// Reads both outputs together so that neither pipe can fill up and stall the child. A child that
// runs past the limit is killed, which closes both unless a process it started holds them too.
Outputs ReadBoth(Fd& out, Fd& err, pid_t child) {
  Outputs outputs;
  std::string* texts[] = {&outputs.Out, &outputs.Err};
  std::array<pollfd, 2> polls{pollfd{out.Get(), POLLIN, 0}, pollfd{err.Get(), POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (polls[0].fd >= 0 || polls[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready =
        poll(polls.data(), polls.size(), static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0) {
      RequireCall(errno == EINTR, "wait for the output of a child process");
      continue;
    }
    if (ready == 0 && outputs.TimedOut) break;
    if (ready == 0) {
      kill(child, SIGKILL);
      outputs.TimedOut = true;
      deadline = std::chrono::steady_clock::now() + kDrainLimit;
    }
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(polls[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        polls[i].fd = -1;
      }
    }
  }
  return outputs;
}

int StatusOf(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) RequireCall(errno == EINTR, "wait for a child process");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

fs::path FindLibfaketime() {
  if (const char* given = std::getenv("OLDSWEEP_E2E_LIBFAKETIME"); given && *given) {
    Require(fs::exists(given), std::string("OLDSWEEP_E2E_LIBFAKETIME names no file: ") + given);
    return given;
  }
  for (const fs::path base : {"/usr/lib", "/usr/lib64", "/usr/local/lib"}) {
    if (fs::exists(base / "faketime/libfaketime.so.1")) return base / "faketime/libfaketime.so.1";
    std::error_code ignored;
    for (const fs::directory_entry& arch : fs::directory_iterator(base, ignored)) {
      const fs::path candidate = arch.path() / "faketime/libfaketime.so.1";
      if (fs::exists(candidate, ignored)) return candidate;
    }
  }
  throw SetupError(
      "libfaketime.so.1 not found: install the Debian package 'faketime' "
      "(or name the library in OLDSWEEP_E2E_LIBFAKETIME)");
}

}  // namespace

std::vector<std::string> PinnedClockEnvironment(const LocalTime& now, const std::string& zone) {
  static const fs::path libfaketime = FindLibfaketime();
  return {"LD_PRELOAD=" + libfaketime.string(), "FAKETIME=@" + Format(now), "NO_FAKE_STAT=1",
          "TZ=" + zone};
}

RunResult Spawn(const SpawnRequest& request) {
  std::vector<std::string> argvTexts = request.Argv;
  std::vector<std::string> envTexts = request.Environment;
  std::vector<char*> argv = NullTerminated(argvTexts);
  std::vector<char*> envp = NullTerminated(envTexts);
  Pipe out = MakePipe(), err = MakePipe(), startReport = MakePipe();
  const Fd input = OpenDevice("/dev/null", O_RDONLY);
  const Fd fullDevice = request.OutputToFullDevice ? OpenDevice("/dev/full", O_WRONLY) : Fd();
  const Fd nullDevice = request.DiscardOutput ? OpenDevice("/dev/null", O_WRONLY) : Fd();
  const int standardOutput = request.OutputToFullDevice ? fullDevice.Get() : out.Write.Get();
  const std::string folder = request.WorkingFolder.string();
  const ChildPlan plan{argv.data(),
                       envp.data(),
                       input.Get(),
                       request.DiscardOutput ? nullDevice.Get() : standardOutput,
                       request.DiscardOutput ? nullDevice.Get() : err.Write.Get(),
                       startReport.Write.Get(),
                       folder.empty() ? nullptr : folder.c_str(),
                       ChildIdentity(request.Unprivileged),
                       request.DescriptorLimit};

  const pid_t child = fork();
  RequireCall(child >= 0, "fork");
  if (child == 0) BecomeProgram(plan);
  out.Write.Reset();
  err.Write.Reset();
  startReport.Write.Reset();
  Outputs outputs = ReadBoth(out.Read, err.Read, child);
  const int status = StatusOf(child);
  int startError = 0;
  if (read(startReport.Read.Get(), &startError, sizeof startError) > 0) {
    errno = startError;
    RequireCall(false, "start " + request.Argv[0] + (folder.empty() ? "" : " in " + folder));
  }
  return RunResult{status, std::move(outputs.Out), std::move(outputs.Err), outputs.TimedOut};
}

}  // namespace oldsweep::e2e
