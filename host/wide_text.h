// Names cross between the system's UTF-16 and the tool's 8-bit strings here, and nowhere else.
// The 8-bit form is WTF-8: UTF-8 that also carries unpaired surrogates, which Windows allows in
// names. A name therefore comes back exactly as the system gave it, never as another name.
// Plain code over any 16-bit unit type, so that it builds and is tested on every host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oldsweep {

namespace wide_text_detail {

inline bool IsHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool IsLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

inline void AppendCodePoint(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The code point that starts at `at`, or none when the bytes there are no WTF-8 sequence.
// Surrogates are taken one by one, as WTF-8 writes them; a pair written as two 3-byte sequences
// is not well-formed WTF-8 and is refused, since its own 4-byte form is the only way to write it.
inline bool DecodeAt(std::string_view text, size_t& at, char32_t& code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    code = lead;
    ++at;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (text.size() - at < length) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF) return false;
  if (IsHighSurrogate(code) && text.size() - at >= 6 && byte(at + 3) == 0xED &&
      (byte(at + 4) & 0xF0) == 0xB0) {
    return false;
  }
  at += length;
  return true;
}

}  // namespace wide_text_detail

/// Appends the WTF-8 form of `units` to `out`. Every sequence of 16-bit units has one.
template <typename Unit>
void AppendWtf8(std::basic_string_view<Unit> units, std::string& out) {
  static_assert(sizeof(Unit) == 2, "UTF-16 units");
  using namespace wide_text_detail;
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = static_cast<uint16_t>(units[i]);
    if (IsHighSurrogate(unit) && i + 1 < units.size() &&
        IsLowSurrogate(static_cast<uint16_t>(units[i + 1]))) {
      const char32_t low = static_cast<uint16_t>(units[++i]);
      AppendCodePoint(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
    } else {
      AppendCodePoint(unit, out);
    }
  }
}

/// Appends the UTF-16 form of the WTF-8 `text` to `out`. Bytes that are no WTF-8 become U+FFFD,
/// and then the answer is false: such text never came from the system, so it names nothing there.
template <typename Unit>
bool AppendUtf16(std::string_view text, std::basic_string<Unit>& out) {
  static_assert(sizeof(Unit) == 2, "UTF-16 units");
  using namespace wide_text_detail;
  bool exact = true;
  for (size_t at = 0; at < text.size();) {
    char32_t code;
    if (!DecodeAt(text, at, code)) {
      code = 0xFFFD;
      exact = false;
      ++at;
    }
    if (code >= 0x10000) {
      out += static_cast<Unit>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<Unit>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<Unit>(code);
    }
  }
  return exact;
}

}  // namespace oldsweep
