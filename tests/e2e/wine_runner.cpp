#include "wine_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "setup_error.h"
#include "spawn.h"

namespace oldsweep::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kLauncherFailed = 125;

fs::path FileFromVariable(const char* name, const fs::path& fallback = {}) {
  const char* value = std::getenv(name);
  const fs::path path = value != nullptr && *value != '\0' ? fs::path(value) : fallback;
  Require(!path.empty(), std::string(name) + " is not set");
  Require(fs::is_regular_file(path), std::string(name) + ": no file " + path.string());
  return fs::absolute(path);
}

fs::path PrefixFromVariable() {
  const char* value = std::getenv("WINEPREFIX");
  Require(value != nullptr && *value != '\0', "WINEPREFIX is not set");
  Require(fs::is_regular_file(fs::path(value) / "system.reg"),
          std::string("WINEPREFIX=") + value +
              " holds no Wine prefix; tests/win/run-wine-tests creates one");
  return fs::absolute(value);
}

fs::path FindProgram(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  for (const fs::path name : names) {
    if (name.is_absolute() && access(name.c_str(), X_OK) == 0) return name;
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
      const fs::path candidate = fs::path(folder) / name;
      if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  throw SetupError(std::string("no ") + *names.begin() + " found (Debian: wine, wine64)");
}

std::string WindowsPath(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return path.is_absolute() ? "Z:" + text : text;
}

// oldsweep.exe splits its raw command line itself: bytes up to the blank separate arguments and
// a double-quoted stretch may hold them. There is no escape, so no quote and no empty argument
// can get through.
std::string CommandLineArgument(const std::string& arg) {
  Require(!arg.empty() && arg.find('"') == std::string::npos,
          "the command line cannot carry the argument [" + arg + "]");
  const bool hasSeparator = std::any_of(
      arg.begin(), arg.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
  return hasSeparator ? '"' + arg + '"' : arg;
}

std::string CommandLine(const fs::path& exe, const std::vector<std::string>& args) {
  std::string line = '"' + WindowsPath(exe) + '"';
  for (const std::string& arg : args) line += ' ' + CommandLineArgument(arg);
  return line;
}

void WriteWhole(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  Require(file.good(), "write " + path.string());
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "oldsweep-wine-XXXXXX").string();
    RequireCall(mkdtemp(pattern.data()) != nullptr, "create a temporary folder " + pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<ListedEntry> ParseListing(const std::string& text) {
  std::vector<ListedEntry> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Require(line.size() > 2 && (line[0] == 'd' || line[0] == 'f') && line[1] == ' ',
            "list-folder.exe wrote [" + line + "]");
    entries.push_back({line.substr(2), line[0] == 'd'});
  }
  return entries;
}

struct WineSetup {
  fs::path Wine = FindProgram({"/usr/lib/wine/wine64", "wine64", "wine"});
  fs::path Server = FindProgram({"wineserver", "/usr/lib/wine/wineserver64"});
  fs::path Prefix = PrefixFromVariable();
  fs::path Exe = FileFromVariable("OLDSWEEP_E2E_EXE");
  fs::path Launcher =
      FileFromVariable("OLDSWEEP_E2E_LAUNCHER", Exe.parent_path() / "tests-win/launcher.exe");
  fs::path Lister =
      FileFromVariable("OLDSWEEP_E2E_LISTER", Exe.parent_path() / "tests-e2e/list-folder.exe");

  std::vector<std::string> Environment(const char* debugChannels = "WINEDEBUG=-all") const {
    return {"WINEPREFIX=" + Prefix.string(), debugChannels,
            "WINEDLLOVERRIDES=winemenubuilder.exe=d;mscoree=d;mshtml=d"};
  }

  RunResult RunWine(std::vector<std::string> args, bool discardOutput = false) const {
    args.insert(args.begin(), Wine);
    return Spawn(
        {.Argv = std::move(args), .Environment = Environment(), .DiscardOutput = discardOutput});
  }

  RunResult RunServer(const std::string& option) const {
    return Spawn({.Argv = {Server, option}, .Environment = Environment(), .DiscardOutput = true});
  }
};

// Each Wine process starts in a tenth of a second while a server runs for the prefix. The server
// and the services that the first Wine process starts keep that process's clock and outputs, so
// they are started here, from the real clock and with nothing to hold a test's pipes open.
class WarmPrefix {
 public:
  explicit WarmPrefix(const WineSetup& setup)
      : setup_(setup), started_(setup.RunServer("-p").Status == 0) {
    const RunResult shown = setup_.RunWine(
        {"reg", "add", "HKCU\\Software\\Wine", "/v", "ShowDotFiles", "/d", "Y", "/f"}, true);
    Require(shown.Status == 0 && !shown.TimedOut,
            "set ShowDotFiles in the Wine prefix, status " + std::to_string(shown.Status));
  }
  ~WarmPrefix() {
    try {
      if (started_) setup_.RunServer("-k");
    } catch (const SetupError&) {
    }
  }
  WarmPrefix(const WarmPrefix&) = delete;
  WarmPrefix& operator=(const WarmPrefix&) = delete;

 private:
  const WineSetup& setup_;
  bool started_;  // else one was running already, and is not ours to end
};

// Linux names its current folder with every link resolved; Wine keeps the name it was given.
fs::path Resolved(const fs::path& folder) {
  std::error_code error;
  const fs::path resolved = fs::canonical(folder, error);
  Require(!error, "resolve " + folder.string() + ": " + error.message());
  return resolved;
}

// The preloaded clock library now and then lands where Wine must map its shared user data, and
// the Wine process (the launcher's or the tool's) ends before any code of its own ran. Wine says
// so on its "virtual" error channel, which these runs keep open; such a run is made again.
constexpr const char* kAddressSpaceErrors = "WINEDEBUG=-all,err+virtual";
constexpr int kStartAttempts = 4;

bool NeverStarted(const RunResult& result) {
  return result.Status != 0 &&
         result.Err.find("failed to map the shared user data") != std::string::npos;
}

class WineRunner : public ToolRunner {
 public:
  WineRunner() : prefix_(setup_) {}

  // The launcher hands oldsweep.exe exactly the command line built here; Wine's own quoting
  // would add backslash escapes that the tool does not read.
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options) const override {
    Require(!options.Unprivileged && options.DescriptorLimit == 0,
            "Wine runs as the test's user, with its descriptor limit");
    const fs::path lineFile = scratch_.Path() / "command-line";
    WriteWhole(lineFile, CommandLine(setup_.Exe, args));
    std::vector<std::string> argv{setup_.Wine, setup_.Launcher, WindowsPath(setup_.Exe),
                                  WindowsPath(lineFile)};
    if (!options.WorkingFolder.empty()) {
      argv.push_back(WindowsPath(Resolved(options.WorkingFolder)));
    }
    std::vector<std::string> environment = PinnedClockEnvironment(options.Now, options.Zone);
    const std::vector<std::string> wine = setup_.Environment(kAddressSpaceErrors);
    environment.insert(environment.end(), wine.begin(), wine.end());
    const SpawnRequest request{.Argv = std::move(argv),
                               .Environment = std::move(environment),
                               .OutputToFullDevice = options.OutputToFullDevice};
    RunResult result = Spawn(request);
    for (int retry = 1; retry < kStartAttempts && NeverStarted(result); ++retry) {
      result = Spawn(request);
    }
    Require(!NeverStarted(result), "start a Wine process: " + result.Err);
    Require(result.Status != kLauncherFailed || !result.Err.starts_with("launcher:"),
            "start oldsweep.exe: " + result.Err);
    return result;
  }

  std::string PathFor(const fs::path& path) const override { return WindowsPath(path); }
  char Separator() const override { return '\\'; }

  std::vector<ListedEntry> ListFolder(const fs::path& folder) const override {
    const RunResult listed = setup_.RunWine({setup_.Lister, WindowsPath(folder)});
    Require(listed.Status == 0, "list " + folder.string() + " under Wine: " + listed.Err);
    return ParseListing(listed.Out);
  }

  bool RefusesReadOnlyFiles() const override { return true; }
  bool IsNativeLinux() const override { return false; }

 private:
  WineSetup setup_;
  WarmPrefix prefix_;
  ScratchFolder scratch_;
};

}  // namespace

std::unique_ptr<ToolRunner> MakeWineRunner() {
  return std::make_unique<WineRunner>();
}

}  // namespace oldsweep::e2e
