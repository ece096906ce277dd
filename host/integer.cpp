// The integer reader: plain code, the same on every host.
#include <cstdint>

#include "host/host.h"

namespace oldsweep {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int32_t> ReadHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > UINT32_MAX) return std::nullopt;
  }
  // The full 32 bits are a two's-complement pattern: $FFFFFFFF is -1.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::optional<int32_t> ReadDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool IsHexPrefix(std::string_view text) {
  return text.starts_with('$') || text.starts_with('x') || text.starts_with('X');
}

}  // namespace

std::optional<int32_t> ReadInteger(std::string_view text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  if (IsHexPrefix(text)) return ReadHex(text.substr(1));
  if (text.starts_with("0x") || text.starts_with("0X")) return ReadHex(text.substr(2));
  return ReadDecimal(text);
}

}  // namespace oldsweep
