#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

#include "setup_error.h"

namespace oldsweep::e2e {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd Read;
  Fd Write;
};

Pipe MakePipe() {
  int ends[2];
  RequireCall(pipe2(ends, O_CLOEXEC) == 0, "create a pipe");
  return Pipe{Fd(ends[0]), Fd(ends[1])};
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

// The child sees only what the test chose: a clock pinned by libfaketime (file times left real)
// and an explicit time zone.
std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  static const fs::path libfaketime = FindLibfaketime();
  return {"LD_PRELOAD=" + libfaketime.string(), "FAKETIME=@" + Format(options.Now),
          "NO_FAKE_STAT=1", "TZ=" + options.Zone};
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

std::optional<Identity> ChildIdentity(const RunOptions& options) {
  if (!options.Unprivileged || geteuid() != 0) return std::nullopt;
  const passwd* nobody = getpwnam("nobody");
  Require(nobody != nullptr, "there is no user 'nobody' to run oldsweep as");
  return Identity{nobody->pw_uid, nobody->pw_gid};
}

// What the child needs, all prepared before fork: after it only async-signal-safe calls remain.
struct ChildPlan {
  char** Argv;
  char** Envp;
  int Stdin;
  int Stdout;
  int Stderr;
  int StartReport;  // gets errno if the child cannot become oldsweep
  const char* WorkingFolder;
  std::optional<Identity> As;
  unsigned DescriptorLimit;
};

bool LimitDescriptors(unsigned limit) {
  const rlimit both{limit, limit};
  return setrlimit(RLIMIT_NOFILE, &both) == 0;
}

[[noreturn]] void BecomeTool(const ChildPlan& plan) {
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

constexpr auto kRunLimit = std::chrono::seconds(60);

struct Outputs {
  std::string Out;
  std::string Err;
  bool TimedOut = false;
};

// Reads both outputs together so that neither pipe can fill up and stall the child; a child that
// runs past the limit is killed, which closes both.
Outputs ReadBoth(Fd& out, Fd& err, pid_t child) {
  Outputs outputs;
  std::string* texts[] = {&outputs.Out, &outputs.Err};
  std::array<pollfd, 2> polls{pollfd{out.Get(), POLLIN, 0}, pollfd{err.Get(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (polls[0].fd >= 0 || polls[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready =
        poll(polls.data(), polls.size(), static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0) {
      RequireCall(errno == EINTR, "wait for oldsweep's output");
      continue;
    }
    if (ready == 0 && !outputs.TimedOut) {
      kill(child, SIGKILL);
      outputs.TimedOut = true;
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
  while (waitpid(child, &status, 0) < 0) RequireCall(errno == EINTR, "wait for oldsweep");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class NativeRunner : public ToolRunner {
 public:
  explicit NativeRunner(std::string binary) : binary_(std::move(binary)) {}

  RunResult Run(const std::vector<std::string>& args, const RunOptions& options) const override {
    std::vector<std::string> argvTexts{binary_};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = ChildEnvironment(options);
    std::vector<char*> argv = NullTerminated(argvTexts);
    std::vector<char*> envp = NullTerminated(envTexts);
    Pipe out = MakePipe(), err = MakePipe(), startReport = MakePipe();
    const Fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    RequireCall(input.Get() >= 0, "open /dev/null");
    const Fd fullDevice(options.OutputToFullDevice ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1);
    RequireCall(!options.OutputToFullDevice || fullDevice.Get() >= 0, "open /dev/full");
    const std::string folder = options.WorkingFolder.string();
    const ChildPlan plan{argv.data(),
                         envp.data(),
                         input.Get(),
                         options.OutputToFullDevice ? fullDevice.Get() : out.Write.Get(),
                         err.Write.Get(),
                         startReport.Write.Get(),
                         folder.empty() ? nullptr : folder.c_str(),
                         ChildIdentity(options),
                         options.DescriptorLimit};

    const pid_t child = fork();
    RequireCall(child >= 0, "fork");
    if (child == 0) BecomeTool(plan);
    out.Write.Reset();
    err.Write.Reset();
    startReport.Write.Reset();
    Outputs outputs = ReadBoth(out.Read, err.Read, child);
    const int status = StatusOf(child);
    int startError = 0;
    if (read(startReport.Read.Get(), &startError, sizeof startError) > 0) {
      errno = startError;
      RequireCall(false, "start " + binary_ + (folder.empty() ? "" : " in " + folder));
    }
    return RunResult{status, std::move(outputs.Out), std::move(outputs.Err), outputs.TimedOut};
  }

  std::string PathFor(const fs::path& path) const override { return path.string(); }
  char Separator() const override { return '/'; }
  bool IsNativeLinux() const override { return true; }

 private:
  std::string binary_;
};

// A runner for the Windows build would go here (OLDSWEEP_E2E_HOST=wine): it would start the .exe
// under wine, spell paths as Z:\... with '\', and report IsNativeLinux() false.
std::unique_ptr<ToolRunner> MakeRunner() {
  const char* host = std::getenv("OLDSWEEP_E2E_HOST");
  if (host == nullptr || *host == '\0') return std::make_unique<NativeRunner>(OLDSWEEP_BINARY);
  throw SetupError(std::string("no runner for OLDSWEEP_E2E_HOST=") + host);
}

std::string Quoted(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

}  // namespace

const ToolRunner& Tool() {
  static const std::unique_ptr<ToolRunner> runner = MakeRunner();
  return *runner;
}

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result = Tool().Run(args, options);
  EXPECT_FALSE(result.TimedOut) << "oldsweep" << Quoted(args) << " was killed after "
                                << kRunLimit.count() << " s";
  EXPECT_EQ(result.Err, "") << "standard error of oldsweep" << Quoted(args);
  return result;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output does not end with CR LF: \"" << out.substr(start) << '"';
      end = out.size();
    }
    std::string line = out.substr(start, end - start);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos)
        << "stray CR or LF inside the line \"" << line << '"';
    lines.push_back(std::move(line));
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> SortedLines(const std::string& out) {
  return Sorted(Lines(out));
}

}  // namespace oldsweep::e2e
