#include "spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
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
  unsigned InheritedDescriptors;
};

bool LimitDescriptors(unsigned limit) {
  const rlimit both{limit, limit};
  return setrlimit(RLIMIT_NOFILE, &both) == 0;
}

// Every descriptor beyond the standard three closes on exec, and `count` on /dev/null that do not
// are opened instead.
bool Inherit(unsigned count) {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return false;
  for (unsigned i = 0; i < count; ++i) {
    if (open("/dev/null", O_RDONLY) < 0) return false;
  }
  return true;
}

[[noreturn]] void BecomeProgram(const ChildPlan& plan) {
  const bool ready = dup2(plan.Stdin, STDIN_FILENO) >= 0 && dup2(plan.Stdout, STDOUT_FILENO) >= 0 &&
                     dup2(plan.Stderr, STDERR_FILENO) >= 0 &&
                     (plan.WorkingFolder == nullptr || chdir(plan.WorkingFolder) == 0) &&
                     (!plan.As || (setgroups(0, nullptr) == 0 && setgid(plan.As->Group) == 0 &&
                                   setuid(plan.As->User) == 0)) &&
                     (plan.DescriptorLimit == 0 || LimitDescriptors(plan.DescriptorLimit)) &&
                     (plan.InheritedDescriptors == 0 || Inherit(plan.InheritedDescriptors));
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
  static const std::string libfaketime = Preloadable(FindLibfaketime());
  std::vector<std::string> environment{"LD_PRELOAD=" + libfaketime, "FAKETIME=@" + Format(now),
                                       "NO_FAKE_STAT=1", "TZ=" + zone};
#if defined(OLDSWEEP_TOOL_ADDRESS_SANITIZER)
  // The allocator's first mapping of a size class reads the clock, under the allocator's lock,
  // only to time returning memory to the system. Before libfaketime is ready that call allocates
  // and waits for the same lock; whether it comes up at all hangs on the length of the tool's path.
  environment.emplace_back("ASAN_OPTIONS=allocator_release_to_os_interval_ms=-1");
#endif
  return environment;
}

namespace {

// Starts the program with standard output and error on the descriptors given, standard input on
// /dev/null, and waits until it has become the program. Throws SetupError when it cannot.
pid_t Start(const SpawnRequest& request, int standardOutput, int standardError) {
  std::vector<std::string> argvTexts = request.Argv;
  std::vector<std::string> envTexts = request.Environment;
  std::vector<char*> argv = NullTerminated(argvTexts);
  std::vector<char*> envp = NullTerminated(envTexts);
  Pipe startReport = MakePipe();
  const Fd input = OpenDevice("/dev/null", O_RDONLY);
  const std::string folder = request.WorkingFolder.string();
  const ChildPlan plan{argv.data(),
                       envp.data(),
                       input.Get(),
                       standardOutput,
                       standardError,
                       startReport.Write.Get(),
                       folder.empty() ? nullptr : folder.c_str(),
                       ChildIdentity(request.Unprivileged),
                       request.DescriptorLimit,
                       request.InheritedDescriptors};

  const pid_t child = fork();
  RequireCall(child >= 0, "fork");
  if (child == 0) BecomeProgram(plan);
  startReport.Write.Reset();
  int startError = 0;
  ssize_t got;
  while ((got = read(startReport.Read.Get(), &startError, sizeof startError)) < 0 &&
         errno == EINTR) {
  }
  if (got > 0) {
    StatusOf(child);
    errno = startError;
    RequireCall(false, "start " + request.Argv[0] + (folder.empty() ? "" : " in " + folder));
  }
  return child;
}

// An unnamed file, for a child's standard error.
Fd UnnamedFile() {
  std::string pattern = (fs::temp_directory_path() / "oldsweep-e2e-err-XXXXXX").string();
  Fd file(mkostemp(pattern.data(), O_CLOEXEC));
  RequireCall(file.Get() >= 0, "create " + pattern);
  unlink(pattern.c_str());
  return file;
}

}  // namespace

RunResult Spawn(const SpawnRequest& request) {
  Pipe out = MakePipe(), err = MakePipe();
  const Fd fullDevice = request.OutputToFullDevice ? OpenDevice("/dev/full", O_WRONLY) : Fd();
  const Fd nullDevice = request.DiscardOutput ? OpenDevice("/dev/null", O_WRONLY) : Fd();
  const int standardOutput = request.OutputToFullDevice ? fullDevice.Get() : out.Write.Get();
  const pid_t child = Start(request, request.DiscardOutput ? nullDevice.Get() : standardOutput,
                            request.DiscardOutput ? nullDevice.Get() : err.Write.Get());
  out.Write.Reset();
  err.Write.Reset();
  Outputs outputs = ReadBoth(out.Read, err.Read, child);
  const int status = StatusOf(child);
  return RunResult{status, std::move(outputs.Out), std::move(outputs.Err), outputs.TimedOut};
}

RunningProgram::RunningProgram(const SpawnRequest& request) {
  Require(!request.OutputToFullDevice && !request.DiscardOutput,
          "a running program's output goes to the test");
  Pipe out = MakePipe();
  errFile_ = UnnamedFile();
  deadline_ = std::chrono::steady_clock::now() + kRunLimit;
  child_ = Start(request, out.Write.Get(), errFile_.Get());
  outPipe_ = std::move(out.Read);
}

RunningProgram::~RunningProgram() {
  if (child_ < 0 || status_) return;
  Kill();
  status_ = StatusOf(child_);
}

void RunningProgram::Kill() {
  kill(child_, SIGKILL);
  kill(child_, SIGCONT);
}

bool RunningProgram::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{outPipe_.Get(), POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    RequireCall(ready >= 0, "wait for a child's output");
    if (ready == 0) return false;
    char buffer[65536];
    const ssize_t got = read(outPipe_.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    RequireCall(got >= 0, "read a child's output");
    if (got == 0) {
      ended_ = true;
      return false;
    }
    out_.append(buffer, static_cast<size_t>(got));
    return true;
  }
}

std::optional<std::string> RunningProgram::NextLine() {
  for (;;) {
    if (const size_t end = out_.find('\n', given_); end != std::string::npos) {
      std::string line = out_.substr(given_, end - given_);
      if (line.ends_with('\r')) line.pop_back();
      given_ = end + 1;
      return line;
    }
    if (ended_ || timedOut_) return std::nullopt;
    if (!ReadMore(deadline_) && !ended_) {
      timedOut_ = true;
      Kill();
      return std::nullopt;
    }
  }
}

void RunningProgram::Stop() {
  RequireCall(kill(child_, SIGSTOP) == 0, "stop a child process");
  int status = 0;
  // Reported once every thread has stopped, or the program ended before the signal came.
  for (;;) {
    const pid_t got = waitpid(child_, &status, WUNTRACED);
    if (got == child_) break;
    RequireCall(errno == EINTR, "wait for a child process to stop");
  }
  if (!WIFSTOPPED(status)) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  while (ReadMore(std::chrono::steady_clock::now())) {
  }
}

void RunningProgram::Continue() {
  if (!status_) RequireCall(kill(child_, SIGCONT) == 0, "let a stopped child process go on");
}

RunResult RunningProgram::Finish() {
  while (!ended_ && !timedOut_) {
    if (!ReadMore(deadline_) && !ended_) {
      timedOut_ = true;
      Kill();
    }
  }
  if (!status_) status_ = StatusOf(child_);
  RequireCall(lseek(errFile_.Get(), 0, SEEK_SET) == 0, "rewind a child's standard error");
  std::string err;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(errFile_.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    RequireCall(got >= 0, "read a child's standard error");
    if (got == 0) break;
    err.append(buffer, static_cast<size_t>(got));
  }
  return RunResult{*status_, out_, std::move(err), timedOut_};
}

}  // namespace oldsweep::e2e
