// The start folder, reached from its path one component at a time, following a link on the way
// only where that is safe.
#pragma once

#include <string>

namespace oldsweep::linux_host {

/// Opens the folder at `path` for listing; -1 when it cannot be, or a link on the way to it may
/// not be followed. Throws when descriptors run out.
int OpenStartFolder(const std::string& path);

}  // namespace oldsweep::linux_host
