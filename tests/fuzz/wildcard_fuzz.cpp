// The wildcard matcher against fnmatch with FNM_CASEFOLD, on patterns of letters, dots, '*' and
// '?', where both mean the same; our one addition, "name.*" taking a dotless name, is applied on
// top of fnmatch's answer.
#include <fnmatch.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "purge/purge.h"

namespace {

constexpr char kPatternBytes[] = "aAbB.*?";
constexpr char kNameBytes[] = "aAbB.";

bool FnMatches(const std::string& pattern, const std::string& name) {
  return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

bool Expected(const std::string& pattern, const std::string& name) {
  if (FnMatches(pattern, name)) return true;
  const bool endsInDotStar =
      pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0;
  return endsInDotStar && name.find('.') == std::string::npos &&
         FnMatches(pattern.substr(0, pattern.size() - 2), name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pattern, name;
  bool inName = false;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) {
      inName = true;
    } else if (inName) {
      name += kNameBytes[data[i] % (sizeof kNameBytes - 1)];
    } else {
      pattern += kPatternBytes[data[i] % (sizeof kPatternBytes - 1)];
    }
  }
  if (oldsweep::MatchesWildcard(pattern, name) != Expected(pattern, name)) std::abort();
  return 0;
}
