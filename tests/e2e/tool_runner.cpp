#include "tool_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "setup_error.h"
#include "spawn.h"
#include "wine_runner.h"

namespace oldsweep::e2e {
namespace {

namespace fs = std::filesystem;

class NativeRunner : public ToolRunner {
 public:
  explicit NativeRunner(std::string binary) : binary_(std::move(binary)) {}

  RunResult Run(const std::vector<std::string>& args, const RunOptions& options) const override {
    // The build may lie where only root can reach it.
    const bool asOtherUser = options.Unprivileged && geteuid() == 0;
    std::vector<std::string> argv{asOtherUser ? CopyForOtherUsers(binary_).string() : binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn({.Argv = std::move(argv),
                  .Environment = PinnedClockEnvironment(options.Now, options.Zone),
                  .WorkingFolder = options.WorkingFolder,
                  .OutputToFullDevice = options.OutputToFullDevice,
                  .Unprivileged = options.Unprivileged,
                  .DescriptorLimit = options.DescriptorLimit});
  }

  std::string PathFor(const fs::path& path) const override { return path.string(); }
  char Separator() const override { return '/'; }
  std::vector<ListedEntry> ListFolder(const fs::path& folder) const override {
    return ReadListing(folder);
  }
  bool RefusesReadOnlyFiles() const override { return false; }
  bool IsNativeLinux() const override { return true; }

 private:
  std::string binary_;
};

}  // namespace

std::unique_ptr<ToolRunner> NativeRunnerFor(const fs::path& binary) {
  return std::make_unique<NativeRunner>(binary.string());
}

namespace {

std::unique_ptr<ToolRunner> MakeRunner() {
  const char* host = std::getenv("OLDSWEEP_E2E_HOST");
  // Every run pins the clock through a preloaded libfaketime, which only the build with the shared
  // C library loads; the static binary that ships would quietly run on the real clock.
  if (host == nullptr || *host == '\0') {
    return NativeRunnerFor(OLDSWEEP_DYNAMIC_BINARY);
  }
  if (std::string_view(host) == "wine") return MakeWineRunner();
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
