// The Windows command-line splitter, as plain code so that it builds and is tested on every host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oldsweep {

/// The arguments of the raw command line `raw` after the program name, in order, up to (not
/// including) the first one that comes out empty. The line ends at its end or at a NUL byte.
std::vector<std::string> SplitCommandLine(std::string_view raw);

}  // namespace oldsweep
