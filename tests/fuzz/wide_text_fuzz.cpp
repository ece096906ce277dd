// Names cross the UTF-16 boundary both ways: every sequence of units comes back unchanged, and
// every byte string accepted as WTF-8 is the one form of the units it gives.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2)
    units += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  std::string text;
  oldsweep::AppendWtf8(std::u16string_view(units), text);
  std::u16string back;
  if (!oldsweep::AppendUtf16(text, back) || back != units) std::abort();

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string decoded;
  if (oldsweep::AppendUtf16(bytes, decoded)) {
    std::string again;
    oldsweep::AppendWtf8(std::u16string_view(decoded), again);
    if (again != bytes) std::abort();
  }
  return 0;
}
