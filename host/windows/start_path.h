// Where a run starts: the current folder, and the start folder, opened by its path.
#pragma once

#include <string>

#include "host/windows/handle.h"

namespace oldsweep::windows_host {

// The current folder as the system names it; "." where it cannot be had.
std::string CurrentFolder();

// The start folder is the one place a Win32 path is read, and the one place a reparse point is
// followed: the folder the administrator named, wherever it lies. Null where `path` leads to no
// folder that can be listed.
Handle OpenStartFolder(const std::string& path);

}  // namespace oldsweep::windows_host
