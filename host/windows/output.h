// Standard output: bytes to a file or pipe, text to a console.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>

namespace oldsweep::windows_host {

class StandardOutput {
 public:
  StandardOutput();

  // Writes the start of `bytes`, to a file or pipe at most `mostBytes` of them; gives how many
  // went, 0 on failure.
  size_t WriteSome(std::string_view bytes, size_t mostBytes);

 private:
  size_t WriteToConsole(std::string_view bytes);

  HANDLE output_;
  bool console_ = false;
};

}  // namespace oldsweep::windows_host
