// oldsweep: removes the files in a folder (and with /s every folder below it) whose names match a
// pattern and whose last write lies at least a given number of calendar days back.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "host/folder_reader.h"
#include "host/host.h"
#include "purge/purge.h"

namespace oldsweep {
namespace {

enum ExitStatus { kDone = 0, kFailed = 1, kRemovalRefused = 2 };

constexpr std::string_view kFirstYear = "2026";
// Calls in flight at once on a share or a cold disk; where calls are quick, one or two workers
// run and the rest are never started.
constexpr size_t kMostWorkers = 32;

std::string Banner(Host& host) {
  char year[8];
  std::snprintf(year, sizeof year, "%4d", host.Today().Year);
  return "OLDSWEEP " OLDSWEEP_VERSION "  (c) " + std::string(kFirstYear) + "-" + year +
         " the oldsweep authors";
}

[[noreturn]] void ShowUsage(Host& host, std::string_view Message) {
  static constexpr std::string_view kScreen[] = {
      "",
      "",
      "",  // the banner goes here
      "",
      "This program deletes files that are older then a given number of days",
      "No checks are made on validity of parameters. You're on your own there...",
      "",
      "Usage: OLDSWEEP <path> <filespec> <days> [/s] [/q] [/nodel]",
      "       days > 0",
      "       /s     = include subdirs",
      "       /q     = no screen output",
      "       /nodel = do not delete any files",
      "",
      "Examples: OLDSWEEP I:\\TEMP *.BAK 30      Delete all *.bak files older then 30",
      "                                         days in folder TEMP on drive I:",
      "          OLDSWEEP . QUV*.DMP 7          Delete all QUV*.dmp files older then",
      "                                         7 days in the current directory.",
      "          OLDSWEEP F:\\DATA *.OLD 10 /S   Delete all *.old files older then 10",
      "                                         days starting in folder DATA on",
      "                                         drive F: and also in all underlying",
      "                                         folders.",
      "",
  };
  host.WriteLine({Message});
  for (size_t i = 0; i < std::size(kScreen); ++i) {
    host.WriteLine({i == 2 ? std::string_view(Banner(host)) : kScreen[i]});
  }
  host.Flush();
  std::exit(kFailed);
}

std::string UpperAscii(std::string_view Text) {
  std::string upper(Text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return upper;
}

bool HasSwitch(const std::vector<std::string>& arguments, std::string_view Switch) {
  const std::string wanted = UpperAscii(Switch);
  for (const std::string& argument : arguments) {
    if (UpperAscii(argument) == wanted) return true;
  }
  return false;
}

int Run(Host& host) {
  const std::vector<std::string> arguments = host.Arguments();
  const size_t count = arguments.size();
  if (count < 3 || count > 6) ShowUsage(host, "Parameters not ok !");
  for (size_t i = 3; i < count; ++i) {
    if (arguments[i][0] != '/') ShowUsage(host, "Parameters not ok !");
  }

  RunSettings settings;
  settings.StartPath = arguments[0] == "." ? host.CurrentFolder() : arguments[0];
  if (settings.StartPath.back() != host.Separator()) settings.StartPath += host.Separator();
  settings.FileSpec = arguments[1];
  const std::optional<int32_t> days = ReadInteger(arguments[2]);
  if (!days) ShowUsage(host, "Parameter 'days' not ok !");
  settings.Days = *days;

  bool Recurse = false;
  if (count > 3) {
    settings.Quiet = HasSwitch(arguments, "/q");
    Recurse = HasSwitch(arguments, "/s");
    settings.DeleteFiles = !HasSwitch(arguments, "/nodel");
  }
  if (settings.Quiet && !settings.DeleteFiles) host.WriteLine({"Running in DUH-mode..."});

  WorkPool workers(kMostWorkers);
  FolderReader reader;
  reader.Use(workers, ReadAhead::WhereSlow);
  if (Recurse) host.ReadFoldersAhead(reader);
  Sweep sweep{host, settings, &workers};
  sweep.FileCalls.CountWith(reader.Calls());
  WalkFolder(sweep, Recurse, settings.StartPath);
  host.Flush();
  return sweep.RemovalRefused ? kRemovalRefused : kDone;
}

// Out of memory, what is queued goes out, then the message without a byte allocated for it.
void ReportOutOfMemory(Host& host) {
  try {
    host.Flush();
  } catch (const OutputFailed&) {
    return;
  } catch (const std::bad_alloc&) {
  }
  WriteToStandardOutput("Runtime error: out of memory\r\n");
}

void ReportRuntimeError(Host& host, std::string_view what) {
  try {
    host.WriteLine({"Runtime error: ", what});
    host.Flush();
  } catch (...) {
    // Standard output is all there is to report to.
  }
}

// The one place that stops a run on an error: what the runtime raises is reported on standard
// output, except a failing standard output itself, which has nowhere left to report to.
int RunReportingErrors(int argc, char** argv) {
  std::unique_ptr<Host> host;
  try {
    host = MakeHost(argc, argv);
    return Run(*host);
  } catch (const OutputFailed&) {
  } catch (const std::bad_alloc&) {
    if (host) {
      ReportOutOfMemory(*host);
    } else {
      WriteToStandardOutput("Runtime error: out of memory\r\n");
    }
  } catch (const std::exception& error) {
    if (host) ReportRuntimeError(*host, error.what());
  }
  return kFailed;
}

}  // namespace
}  // namespace oldsweep

int main(int argc, char** argv) {
  return oldsweep::RunReportingErrors(argc, argv);
}
