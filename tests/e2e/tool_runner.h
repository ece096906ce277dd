// How a test starts oldsweep and reads what it did. The host the tool runs on is chosen by
// OLDSWEEP_E2E_HOST: unset, the native Linux build with the shared C library (libfaketime needs
// it); "wine", the Windows build under Wine (see wine_runner.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local_time.h"
#include "temp_tree.h"

namespace oldsweep::e2e {

struct RunOptions {
  LocalTime Now = kToday;  // the clock starts there and runs on
  std::string Zone = "UTC";
  std::filesystem::path WorkingFolder{};  // empty: the test's own
  bool OutputToFullDevice = false;        // standard output on /dev/full
  bool Unprivileged = false;              // native Linux only: as "nobody" when tests run as root
  unsigned DescriptorLimit = 0;  // native Linux only: RLIMIT_NOFILE, soft and hard; 0 keeps
};

struct RunResult {
  int Status;  // exit status, or minus the signal that ended the process
  std::string Out;
  std::string Err;
  bool TimedOut = false;  // killed for running too long
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual RunResult Run(const std::vector<std::string>& args, const RunOptions& options) const = 0;
  /// How the tool spells `path` on its command line and in its reports.
  virtual std::string PathFor(const std::filesystem::path& path) const = 0;
  virtual char Separator() const = 0;
  /// The plain files and folders of `folder` in the order the tool's host lists them.
  virtual std::vector<ListedEntry> ListFolder(const std::filesystem::path& folder) const = 0;
  /// Windows will not remove a read-only file; Linux leaves that to the folder's rights.
  virtual bool RefusesReadOnlyFiles() const = 0;
  /// Links, FIFOs, sockets, empty argv entries, other users and descriptor limits exist only
  /// there.
  virtual bool IsNativeLinux() const = 0;
};

const ToolRunner& Tool();

/// The native Linux runner for the tool at `binary`, for cases that move the build.
std::unique_ptr<ToolRunner> NativeRunnerFor(const std::filesystem::path& binary);

/// Runs the tool and checks what holds for every run: nothing on standard error.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

inline std::string ToolPath(const std::filesystem::path& path) {
  return Tool().PathFor(path);
}

/// The lines of `out`, each checked to end with CR LF and to hold no other CR or LF.
std::vector<std::string> Lines(const std::string& out);
std::vector<std::string> SortedLines(const std::string& out);
std::vector<std::string> Sorted(std::vector<std::string> lines);

inline constexpr std::string_view kDuhLine = "Running in DUH-mode...";

inline std::string DeletedLine(const std::string& reportPath) {
  return "File " + reportPath + " deleted";
}

inline std::string TestModeLine(const std::string& reportPath) {
  return DeletedLine(reportPath) + "  ** TESTMODE - nothing deleted **";
}

inline std::string RefusedLine(const std::string& reportPath) {
  return "Could not delete file " + reportPath;
}

}  // namespace oldsweep::e2e

#define SKIP_UNLESS_NATIVE_LINUX(why) \
  if (!::oldsweep::e2e::Tool().IsNativeLinux()) GTEST_SKIP() << "native Linux only: " << why
