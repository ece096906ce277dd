/*
 * Builds fake hosts from trees, runs one sweep over such a host and picks apart the lines it
 * wrote. A tree and its faults become a host; RunOn walks it and turns the two exceptions it
 * expects into flags of the Outcome. Output and removals are copied from the host once the walk
 * has ended, whether by itself or by an error.
 */
#include "tests/unit/fake_run.h"

#include <algorithm>
#include <chrono>

namespace oldsweep::testing {

Tree OneFolderOfOldFiles(int count) {
  std::vector<FakeEntry> entries;
  for (int i = 0; i < count; ++i) {
    // Built up piece by piece: GCC 12 warns, wrongly, of overlapping copies in "f" + ... + ".log".
    std::string name = "f";
    name += std::to_string(i);
    name += ".log";
    entries.push_back(Old(std::move(name)));
  }
  return {{"start/", entries}};
}

FakeHost HostFor(const Tree& tree, const FakeFaults& faults) {
  FakeHost host;
  for (const auto& [path, entries] : tree) host.AddFolder(path, entries);
  // Assigns just the FakeFaults part of the host, so the faults are set without replacing the rest
  // of it.
  static_cast<FakeFaults&>(host) = faults;
  return host;
}

RunSettings StartSettings(std::string fileSpec, bool quiet, bool remove) {
  return {.StartPath = "start/",
          .FileSpec = std::move(fileSpec),
          .Days = 30,
          .Quiet = quiet,
          .DeleteFiles = remove};
}

Outcome RunOn(FakeHost& host, const RunSettings& settings, const RunOptions& options) {
  WorkPool workers(8, options.BeforeThreadStart);
  host.HoldsFolders = options.Overlapped;
  Sweep sweep{host, settings, options.Overlapped ? &workers : nullptr};
  if (host.MostDelay.count() > 0) {
    sweep.FileCalls.Pin(InFlightLaw::kMost);
  }
  if (options.LaterFoldersBudget) sweep.LaterFoldersBudget = *options.LaterFoldersBudget;
  Outcome outcome;
  try {
    WalkFolder(sweep, options.Recurse, settings.StartPath);
    // Inside the try, so that an OutputFailed thrown while flushing sets the flag too.
    host.Flush();
  } catch (const OutputFailed&) {
    outcome.OutputFailed = true;
  } catch (const HostCallFailed&) {
    outcome.HostCallFailed = true;
    // The driver's report of the error writes out what was queued before it.
    host.Flush();
  }
  outcome.Output = host.Output;
  outcome.Removed = host.Removed;
  if (options.Overlapped) std::sort(outcome.Removed.begin(), outcome.Removed.end());
  outcome.RemovalRefused = sweep.RemovalRefused;
  outcome.Backlog = workers.Backlog();
  return outcome;
}

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string PathReported(const std::string& line) {
  // "File start/x.log deleted" has 24 characters: 5 go in front and 8 behind, which leaves 24 - 13
  // = 11 for the path.
  return line.substr(5, line.size() - 13);  // "File " and " deleted"
}

Lines PathsReported(const Lines& output) {
  Lines paths;
  for (const std::string& line : output) paths.push_back(PathReported(line));
  return Sorted(std::move(paths));
}

bool IsSubsequence(const Lines& part, const Lines& whole) {
  auto next = whole.begin();
  for (const std::string& line : part) {
    next = std::find(next, whole.end(), line);
    if (next == whole.end()) return false;
    // Steps past the match, so a line repeated in `part` needs its own match each time: {a, a} is
    // not within {a, b}.
    ++next;
  }
  return true;
}

}  // namespace oldsweep::testing
