// Our own wildcard matcher, so that both hosts match names alike and only on the long name.
// The pattern is split at its stars once per run; a name is then matched part by part, each part
// anchored or found leftmost, in time linear in the name for the usual patterns.
#include "purge/purge.h"

namespace oldsweep {
namespace {

char FoldAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

bool PartMatchesAt(std::string_view part, std::string_view name, size_t at) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '?' && FoldAscii(part[i]) != FoldAscii(name[at + i])) return false;
  }
  return true;
}

std::vector<std::string> SplitAtStars(std::string_view pattern) {
  std::vector<std::string> parts(1);
  for (char c : pattern) {
    if (c == '*') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

}  // namespace

Wildcard::Parts::Parts(std::string_view pattern) : Split(SplitAtStars(pattern)) {}

bool Wildcard::Parts::Match(std::string_view name) const {
  const std::string& first = Split.front();
  if (Split.size() == 1) return name.size() == first.size() && PartMatchesAt(first, name, 0);
  const std::string& last = Split.back();
  if (name.size() < first.size() + last.size()) return false;
  const size_t end = name.size() - last.size();
  if (!PartMatchesAt(first, name, 0) || !PartMatchesAt(last, name, end)) return false;
  // Between the anchored ends, taking each part at its leftmost place leaves the most room for
  // the parts after it.
  size_t at = first.size();
  for (size_t i = 1; i + 1 < Split.size(); ++i) {
    const std::string& part = Split[i];
    while (at + part.size() <= end && !PartMatchesAt(part, name, at)) ++at;
    if (at + part.size() > end) return false;
    at += part.size();
  }
  return true;
}

Wildcard::Wildcard(std::string_view pattern)
    : matchesNothing_(pattern.find_first_of("/\\") != std::string_view::npos), whole_(pattern) {
  if (pattern.ends_with(".*")) withoutDotStar_.emplace(pattern.substr(0, pattern.size() - 2));
}

bool Wildcard::Matches(std::string_view name) const {
  if (matchesNothing_) return false;
  if (whole_.Match(name)) return true;
  // As on Windows, "name.*" also takes a name that has no dot at all.
  return withoutDotStar_ && name.find('.') == std::string_view::npos &&
         withoutDotStar_->Match(name);
}

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  return Wildcard(pattern).Matches(name);
}

}  // namespace oldsweep
