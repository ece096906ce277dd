// The Windows build of oldsweep under Wine, chosen by OLDSWEEP_E2E_HOST=wine and set up by
//   OLDSWEEP_E2E_EXE       oldsweep.exe (required)
//   OLDSWEEP_E2E_LAUNCHER  the launcher of tests/win (default: tests-win/launcher.exe beside it)
//   OLDSWEEP_E2E_LISTER    list_folder_win32.cpp built (default: tests-e2e/list-folder.exe beside
//   it) WINEPREFIX             a Wine prefix of the tests' own, already created (required)
// Paths are spelled Z:\... . While it lives the runner keeps a wineserver running for the prefix,
// ending it only if it started it, and lets the prefix show names that begin with a dot, as
// Windows does.
#pragma once

#include <memory>

#include "tool_runner.h"

namespace oldsweep::e2e {

std::unique_ptr<ToolRunner> MakeWineRunner();

}  // namespace oldsweep::e2e
