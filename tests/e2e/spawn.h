// Starts a program with exactly the arguments and environment given, and collects what it wrote:
// at its end (Spawn), or a line at a time while it runs (RunningProgram).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "unix_fixture.h"

namespace oldsweep::e2e {

struct SpawnRequest {
  std::vector<std::string> Argv;  // Argv[0] is the path of the program
  std::vector<std::string> Environment;
  std::filesystem::path WorkingFolder{};  // empty: the test's own
  bool OutputToFullDevice = false;
  bool DiscardOutput = false;  // both outputs on /dev/null, for a program that leaves a daemon
  bool Unprivileged = false;   // as "nobody" when tests run as root
  unsigned DescriptorLimit = 0;
  // Not 0: the program inherits exactly this many descriptors beside its standard three, all on
  // /dev/null and none closing on exec; every other descriptor of the test process is closed.
  unsigned InheritedDescriptors = 0;
};

/// The variables that pin a child's clock to `now` (then it runs on) with libfaketime, file times
/// left real, and set its time zone.
std::vector<std::string> PinnedClockEnvironment(const LocalTime& now, const std::string& zone);

/// A program still running after this long is killed.
inline constexpr auto kRunLimit = std::chrono::seconds(60);
/// How long its outputs are read after that, as a process it started may still hold them.
inline constexpr auto kDrainLimit = std::chrono::seconds(5);

/// Runs the program to its end, standard input on /dev/null. Throws SetupError when it cannot be
/// started.
RunResult Spawn(const SpawnRequest& request);

/// A program started as Spawn starts it, its standard output on a pipe the test reads a line at
/// a time while it runs, so that the test can act between lines, with the program stopped if it
/// wants. Standard error is collected apart. The program runs for kRunLimit at most; one still
/// running when the object goes is killed.
class RunningProgram {
 public:
  /// Throws SetupError when it cannot be started. Not with OutputToFullDevice or DiscardOutput.
  explicit RunningProgram(const SpawnRequest& request);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  /// The next line of standard output, without its LF and a CR before it; waits for it. Empty
  /// when the output ends first, or the program runs past its limit (then it is killed).
  std::optional<std::string> NextLine();
  /// Stops every thread of the program (SIGSTOP) and waits until all have stopped; then takes in
  /// what it had written by then, for OutSoFar.
  void Stop();
  /// Lets a stopped program go on (SIGCONT).
  void Continue();
  /// All of standard output taken in so far, lines NextLine has not given yet included.
  const std::string& OutSoFar() const { return out_; }
  /// Reads standard output to its end and waits for the program: the whole run.
  RunResult Finish();

 private:
  // Reads what standard output has, waiting for it until `deadline`; false at its end.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);
  void Kill();

  pid_t child_ = -1;
  Fd outPipe_;  // the read end
  Fd errFile_;  // an unnamed file
  std::string out_;
  size_t given_ = 0;  // of out_, the bytes NextLine has given
  bool ended_ = false;
  bool timedOut_ = false;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace oldsweep::e2e
