// Our own wildcard matcher, so that both hosts match names alike and only on the long name.
#include "purge/purge.h"

namespace oldsweep {
namespace {

char FoldAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

bool MatchesPlain(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starAt = std::string_view::npos, resumeAt = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  if (pattern.find_first_of("/\\") != std::string_view::npos) return false;
  if (MatchesPlain(pattern, name)) return true;
  // As on Windows, "name.*" also takes a name that has no dot at all.
  return pattern.ends_with(".*") && name.find('.') == std::string_view::npos &&
         MatchesPlain(pattern.substr(0, pattern.size() - 2), name);
}

}  // namespace oldsweep
