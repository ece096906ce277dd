#include "host/windows/output.h"

#include <algorithm>
#include <string>

#include "host/host.h"
#include "host/wide_text.h"

namespace oldsweep::windows_host {

StandardOutput::StandardOutput() : output_(GetStdHandle(STD_OUTPUT_HANDLE)) {
  DWORD mode;
  console_ = output_ && output_ != INVALID_HANDLE_VALUE && GetConsoleMode(output_, &mode);
}

size_t StandardOutput::WriteSome(std::string_view bytes, size_t mostBytes) {
  if (console_) return WriteToConsole(bytes);
  const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), mostBytes));
  DWORD wrote = 0;
  if (!WriteFile(output_, bytes.data(), chunk, &wrote, nullptr)) return 0;
  return wrote;
}

// The console takes text, not bytes: WriteFile's bytes would be read in the OEM code page.
size_t StandardOutput::WriteToConsole(std::string_view bytes) {
  std::wstring text;
  AppendUtf16(bytes, text);  // bytes no WTF-8 can hold show as U+FFFD
  constexpr size_t kPiece = 8192;
  for (size_t done = 0; done < text.size();) {
    size_t piece = std::min(kPiece, text.size() - done);
    // A surrogate pair stays in one piece.
    if (piece < text.size() - done && wide_text_detail::IsHighSurrogate(text[done + piece - 1])) {
      --piece;
    }
    DWORD wrote = 0;
    if (!WriteConsoleW(output_, text.data() + done, static_cast<DWORD>(piece), &wrote, nullptr) ||
        wrote == 0) {
      return 0;
    }
    done += wrote;
  }
  return bytes.size();
}

}  // namespace oldsweep::windows_host

namespace oldsweep {

void WriteToStandardOutput(std::string_view bytes) noexcept {
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote,
            nullptr);
}

}  // namespace oldsweep
