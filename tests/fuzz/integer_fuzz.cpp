// The days reader against a second reading of the same grammar, written apart from it: this one
// classifies the text first and then converts it with the C library.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "host/host.h"

namespace {

bool AllOf(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

std::optional<int32_t> ExpectedValue(std::string text) {
  text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size()
                                                                 : text.find_first_not_of(' '));
  std::string hex;
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
    hex = text.substr(2);
  } else if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X')) {
    hex = text.substr(1);
  } else {
    std::string digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
    if (!AllOf(digits, "0123456789")) return std::nullopt;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  if (!AllOf(hex, "0123456789abcdefABCDEF")) return std::nullopt;
  errno = 0;
  const unsigned long long value = std::strtoull(hex.c_str(), nullptr, 16);
  if (errno == ERANGE || value > UINT32_MAX) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The command line never carries a NUL; strtoll would stop at one.
  if (text.find('\0') != std::string::npos) return 0;
  if (oldsweep::ReadInteger(text) != ExpectedValue(text)) std::abort();
  return 0;
}
