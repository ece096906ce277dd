// The wildcard matcher against two references. First fnmatch with FNM_CASEFOLD, on patterns of
// letters, dots, '*' and '?', where both mean the same. Then a matcher over characters written
// apart from ours, on names built from characters whose folding is spelled out here, encoded
// surrogates and bytes that are no character at all. Our one addition, "name.*" taking a dotless
// name, is applied on top of both answers.
#include <fnmatch.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "purge/purge.h"

namespace {

constexpr char kPatternBytes[] = "aAbB.*?";
constexpr char kNameBytes[] = "aAbB.";

// Pieces glued together can form characters of their own: a lone C3 before 80 is U+00C0, folded
// below, and a cut E4 B8 before 80 is U+4E00.
constexpr std::string_view kPieces[] = {
    "*",
    "?",
    "a",
    "A",
    "k",
    "K",
    "s",
    ".",
    "\xC3\xA9",          // e acute
    "\xC3\x89",          // E acute
    "\xC3\x9F",          // sharp s
    "\xE1\xBA\x9E",      // capital sharp s
    "\xE2\x84\xAA",      // Kelvin sign
    "\xC5\xBF",          // long s
    "\xCF\x82",          // final sigma
    "\xCF\x83",          // sigma
    "\xCE\xA3",          // capital sigma
    "\xE4\xB8\xAD",      // CJK, no case
    "\xF0\x9F\x98\x80",  // emoji, no case
    "\xED\xA0\x80",      // high surrogate
    "\xED\xB0\x80",      // low surrogate
    "\xC3",              // lone lead byte
    "\x80",              // stray continuation byte
    "\xFF",
    "\xE4\xB8",          // cut short
    "\xC0\xAF",          // overlong
    "\xF4\x90\x80\x80",  // past U+10FFFF
};
constexpr size_t kMostPieces = 48;  // on each side: the reference takes their product in time
constexpr uint32_t kFirstLoneByte = 0x200000;

bool EndsInDotStar(std::string_view pattern) {
  return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*";
}

bool WithDotlessRule(std::string_view pattern, std::string_view name,
                     bool (*matches)(std::string_view, std::string_view)) {
  if (matches(pattern, name)) return true;
  return EndsInDotStar(pattern) && name.find('.') == std::string_view::npos &&
         matches(pattern.substr(0, pattern.size() - 2), name);
}

bool FnMatches(std::string_view pattern, std::string_view name) {
  return fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_CASEFOLD) == 0;
}

// The lead byte tells the length; the value must need that length and lie within Unicode.
// Surrogates pass. Anything else gives up its first byte as a character of its own.
std::vector<uint32_t> Characters(std::string_view text) {
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  std::vector<uint32_t> characters;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const size_t length = lead < 0x80             ? 1
                          : (lead & 0xE0) == 0xC0 ? 2
                          : (lead & 0xF0) == 0xE0 ? 3
                          : (lead & 0xF8) == 0xF0 ? 4
                                                  : 0;
    bool valid = length > 0 && i + length <= text.size();
    uint32_t value = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      valid = next >= 0x80 && next < 0xC0;
      value = (value << 6) | (next & 0x3F);
    }
    if (valid && value >= kLeast[length] && value <= 0x10FFFF) {
      characters.push_back(value);
      i += length;
    } else {
      characters.push_back(kFirstLoneByte + lead);
      ++i;
    }
  }
  return characters;
}

// Simple case folding of every letter the pieces can form.
uint32_t Folded(uint32_t c) {
  switch (c) {
    case 'A':
      return 'a';
    case 'K':
    case 0x212A:  // Kelvin sign
      return 'k';
    case 'S':
    case 0x17F:  // long s
      return 's';
    case 0xC0:
      return 0xE0;
    case 0xC9:
      return 0xE9;
    case 0x1E9E:
      return 0xDF;
    case 0x3A3:
    case 0x3C2:  // final sigma
      return 0x3C3;
    default:
      return c;
  }
}

bool CharactersMatch(std::string_view pattern, std::string_view name) {
  const std::vector<uint32_t> p = Characters(pattern), n = Characters(name);
  // matched[i][j]: the pattern from its character i on matches the name from its character j on.
  std::vector<std::vector<bool>> matched(p.size() + 1, std::vector<bool>(n.size() + 1));
  matched[p.size()][n.size()] = true;
  for (size_t i = p.size(); i-- > 0;) {
    for (size_t j = n.size() + 1; j-- > 0;) {
      const bool takesOne = j < n.size() && (p[i] == '?' || Folded(p[i]) == Folded(n[j]));
      matched[i][j] = p[i] == '*' ? matched[i + 1][j] || (j < n.size() && matched[i][j + 1])
                                  : takesOne && matched[i + 1][j + 1];
    }
  }
  return matched[0][0];
}

void Check(bool ours, bool expected) {
  if (ours != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pattern, name, piecePattern, pieceName;
  bool inName = false;
  size_t pieces = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) {
      if (!inName) pieces = 0;
      inName = true;
      continue;
    }
    std::string& ascii = inName ? name : pattern;
    ascii += inName ? kNameBytes[data[i] % (sizeof kNameBytes - 1)]
                    : kPatternBytes[data[i] % (sizeof kPatternBytes - 1)];
    if (pieces++ < kMostPieces) {
      (inName ? pieceName : piecePattern) += kPieces[data[i] % std::size(kPieces)];
    }
  }
  Check(oldsweep::MatchesWildcard(pattern, name), WithDotlessRule(pattern, name, FnMatches));
  Check(oldsweep::MatchesWildcard(piecePattern, pieceName),
        WithDotlessRule(piecePattern, pieceName, CharactersMatch));
  return 0;
}
