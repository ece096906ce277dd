// Our own wildcard matcher, so that both hosts match names alike and only on the long name.
// The pattern is split at its stars, decoded and folded once per run; a name is then matched part
// by part, each part anchored or found leftmost, in time linear in the name for the usual
// patterns. An ASCII name is matched byte by byte; any other is first decoded into one reused
// buffer of folded characters.
#include <algorithm>
#include <iterator>

#include "purge/purge.h"

namespace oldsweep {
namespace {

struct FoldRange {
  char32_t First;
  char32_t Last;
  int32_t Offset;
  uint8_t Stride;
};

// Unicode simple case folding: each range maps every Stride-th code point from First to Last.
constexpr FoldRange kFoldRanges[] = {
#include "purge/case_fold_table.inc"
};

// Past the last code point, so that a byte outside any valid sequence meets only itself.
constexpr char32_t kLoneByte = 0x110000;

char32_t FoldAscii(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
}

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return FoldAscii(c);
  // Halving without branches: which half a name's character falls in is no pattern to predict.
  const FoldRange* range = std::begin(kFoldRanges);
  for (size_t left = std::size(kFoldRanges); left > 1;) {
    const size_t half = left / 2;
    range = range[half].First <= c ? range + half : range;
    left -= half;
  }
  if (c < range->First || c > range->Last || (c - range->First) % range->Stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + range->Offset);
}

struct SequenceForm {
  size_t Length;
  unsigned char SecondLow;
  unsigned char SecondHigh;
};

// The second byte's bounds rule out overlong forms and code points past U+10FFFF. ED keeps
// A0..BF, the surrogates: the Windows host writes an unpaired UTF-16 unit that way (WTF-8).
SequenceForm FormAfter(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {1, 0, 0};
}

char32_t NextCharacter(std::string_view text, size_t& at) {
  const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  const SequenceForm form = FormAfter(lead);
  bool valid = form.Length > 1 && text.size() - at >= form.Length &&
               byteAt(at + 1) >= form.SecondLow && byteAt(at + 1) <= form.SecondHigh;
  char32_t code = lead & (0x7F >> form.Length);
  for (size_t i = 1; valid && i < form.Length; ++i) {
    valid = (byteAt(at + i) & 0xC0) == 0x80;
    code = (code << 6) | (byteAt(at + i) & 0x3F);
  }
  if (!valid) {
    ++at;
    return kLoneByte + lead;
  }
  at += form.Length;
  return code;
}

// `buffer` only ever grows, so that after the longest name no name costs an allocation.
std::u32string_view DecodeFolded(std::string_view text, std::u32string& buffer) {
  if (buffer.size() < text.size()) buffer.resize(text.size());
  size_t count = 0;
  for (size_t at = 0; at < text.size();) buffer[count++] = FoldCase(NextCharacter(text, at));
  return {buffer.data(), count};
}

bool IsAscii(std::string_view text) {
  unsigned char bits = 0;
  for (char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80;
}

char32_t Folded(char asciiByte) {
  return FoldAscii(static_cast<unsigned char>(asciiByte));
}
char32_t Folded(char32_t foldedCharacter) {
  return foldedCharacter;
}

template <typename Unit>
bool PartMatchesAt(std::u32string_view part, std::basic_string_view<Unit> name, size_t at) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != U'?' && part[i] != Folded(name[at + i])) return false;
  }
  return true;
}

template <typename Unit>
bool SplitMatches(const std::vector<std::u32string>& split, std::basic_string_view<Unit> name) {
  const std::u32string& first = split.front();
  if (split.size() == 1) return name.size() == first.size() && PartMatchesAt(first, name, 0);
  const std::u32string& last = split.back();
  if (name.size() < first.size() + last.size()) return false;
  const size_t end = name.size() - last.size();
  if (!PartMatchesAt(first, name, 0) || !PartMatchesAt(last, name, end)) return false;
  // Between the anchored ends, taking each part at its leftmost place leaves the most room for
  // the parts after it.
  size_t at = first.size();
  for (size_t i = 1; i + 1 < split.size(); ++i) {
    const std::u32string& part = split[i];
    while (at + part.size() <= end && !PartMatchesAt(part, name, at)) ++at;
    if (at + part.size() > end) return false;
    at += part.size();
  }
  return true;
}

std::vector<std::u32string> SplitAtStars(std::string_view pattern) {
  std::vector<std::u32string> parts;
  std::u32string buffer;
  for (size_t from = 0;;) {
    const size_t star = std::min(pattern.find('*', from), pattern.size());
    parts.emplace_back(DecodeFolded(pattern.substr(from, star - from), buffer));
    if (star == pattern.size()) return parts;
    from = star + 1;
  }
}

}  // namespace

Wildcard::Parts::Parts(std::string_view pattern) : Split(SplitAtStars(pattern)) {}

bool Wildcard::Parts::Match(std::string_view asciiName) const {
  return SplitMatches(Split, asciiName);
}

bool Wildcard::Parts::Match(std::u32string_view foldedName) const {
  return SplitMatches(Split, foldedName);
}

// A name never holds a separator, so neither can a pattern that names it.
Wildcard::Wildcard(std::string_view pattern, char separator)
    : matchesNothing_(pattern.find('/') != std::string_view::npos ||
                      pattern.find(separator) != std::string_view::npos),
      whole_(pattern) {
  if (pattern.ends_with(".*")) withoutDotStar_.emplace(pattern.substr(0, pattern.size() - 2));
}

bool Wildcard::Matches(std::string_view name) const {
  if (matchesNothing_) return false;
  const auto matches = [&](auto characters) {
    if (whole_.Match(characters)) return true;
    // As on Windows, "name.*" also takes a name that has no dot at all.
    return withoutDotStar_ && name.find('.') == std::string_view::npos &&
           withoutDotStar_->Match(characters);
  };
  if (IsAscii(name)) return matches(name);
  return matches(DecodeFolded(name, foldedName_));
}

bool MatchesWildcard(std::string_view pattern, std::string_view name, char separator) {
  return Wildcard(pattern, separator).Matches(name);
}

}  // namespace oldsweep
