// The raw command-line splitter: never an empty argument, never a quote inside one, never more
// bytes out than came in, and arguments it gives, quoted and joined again, split back unchanged.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::unique_ptr<char[]> line(new char[size]);
  std::copy(data, data + size, line.get());
  const std::vector<std::string> arguments = oldsweep::SplitCommandLine({line.get(), size});

  size_t total = 0;
  std::string joined = "prog";
  for (const std::string& argument : arguments) {
    if (argument.empty() || argument.find('"') != std::string::npos) std::abort();
    total += argument.size();
    joined += " \"" + argument + "\"";
  }
  if (total > size) std::abort();
  if (oldsweep::SplitCommandLine(joined) != arguments) std::abort();
  return 0;
}
