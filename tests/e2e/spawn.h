// Starts a program with exactly the arguments and environment given, and collects what it wrote.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace oldsweep::e2e {

struct SpawnRequest {
  std::vector<std::string> Argv;  // Argv[0] is the path of the program
  std::vector<std::string> Environment;
  std::filesystem::path WorkingFolder{};  // empty: the test's own
  bool OutputToFullDevice = false;
  bool DiscardOutput = false;  // both outputs on /dev/null, for a program that leaves a daemon
  bool Unprivileged = false;   // as "nobody" when tests run as root
  unsigned DescriptorLimit = 0;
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

}  // namespace oldsweep::e2e
