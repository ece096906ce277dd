// Standard output, written as it is: the report's lines and the one line left when the host
// itself cannot be made.
#pragma once

#include <cstddef>
#include <string_view>

namespace oldsweep::linux_host {

/// Writes the start of `bytes` to standard output; gives how many bytes went, 0 on failure.
size_t WriteSomeToStandardOutput(std::string_view bytes);

}  // namespace oldsweep::linux_host
