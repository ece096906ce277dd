// Runs of the sweep on the fake host as the driver makes them, and the trees they run on.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/work_pool.h"
#include "purge/purge.h"
#include "tests/unit/fake_host.h"

namespace oldsweep::testing {

using Lines = std::vector<std::string>;
/// Folders by path (ending with '/'), each with its entries in listing order.
using Tree = std::map<std::string, std::vector<FakeEntry>>;

/// The fake clock's date, and one long enough before it for every age the tests ask for.
constexpr CivilDate kToday{2026, 12, 15};
constexpr CivilDate kLongAgo{2020, 1, 1};

inline FakeEntry Old(std::string name) {
  return {std::move(name), false, kLongAgo};
}
inline FakeEntry New(std::string name) {
  return {std::move(name), false, kToday};
}
inline FakeEntry Sub(std::string name) {
  return {std::move(name), true, std::nullopt};
}

inline std::ostream& operator<<(std::ostream& out, FakeCall call) {
  constexpr const char* kNames[] = {"Next", "LastWriteDate", "Settle"};
  return out << kNames[static_cast<int>(call)];
}

/// One folder holding `count` old files, f0.log on.
Tree OneFolderOfOldFiles(int count);

FakeHost HostFor(const Tree& tree, const FakeFaults& faults = {});

/// A run from "start/" over the files matching `fileSpec` at least 30 days old.
RunSettings StartSettings(std::string fileSpec = "*.log", bool quiet = false, bool remove = true);

struct RunOptions {
  bool Recurse = true;
  /// Calls on files go to workers. Where the host delays its calls, they are known to be slow
  /// from the start, and every file goes to them, from the first.
  bool Overlapped = false;
  WorkPool::StartCheck BeforeThreadStart = nullptr;
  std::optional<size_t> LaterFoldersBudget{};  // the sweep's own when empty
};

struct Outcome {
  Lines Output;
  /// In the order the walk alone removed them; sorted where workers did, in no fixed order.
  Lines Removed;
  bool RemovalRefused = false;
  bool OutputFailed = false;
  bool HostCallFailed = false;
  size_t Backlog = 0;  // tasks left queued for a worker after the walk
};

/// Walks the tree as the driver does, through to the report of an error that ends the run.
Outcome RunOn(FakeHost& host, const RunSettings& settings, const RunOptions& options = {});

Lines Sorted(Lines lines);
/// The path a line "File <path> deleted" reports.
std::string PathReported(const std::string& line);
/// The paths the lines report, sorted.
Lines PathsReported(const Lines& output);
/// Every line of `part` is in `whole`, in the same order.
bool IsSubsequence(const Lines& part, const Lines& whole);

}  // namespace oldsweep::testing
