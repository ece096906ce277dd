#include <gtest/gtest.h>

#include "host/host.h"
#include "purge/purge.h"

namespace oldsweep {
namespace {

struct IntegerCase {
  std::string_view Text;
  std::optional<int32_t> Value;
};

TEST(ReadInteger, ReadsDecimalAndHexadecimalAndRejectsTheRest) {
  const IntegerCase cases[] = {
      {"30", 30},
      {"030", 30},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"  42", 42},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"00000000002147483647", INT32_MAX},
      {"$1E", 30},
      {"x1e", 30},
      {"X1E", 30},
      {"0X1E", 30},
      {"0x1e", 30},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$000000001", 1},
      {" $10", 16},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"10days", std::nullopt},
      {"1e3", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"x", std::nullopt},
      {"-$1E", std::nullopt},
      {"+0x1E", std::nullopt},
      {"-x1", std::nullopt},
      {"30 ", std::nullopt},
      {"\t30", std::nullopt},
      {"3 0", std::nullopt},
      {"+-3", std::nullopt},
      {"$1G", std::nullopt},
      {"00x1", std::nullopt},
      {"0$1", std::nullopt},
  };
  for (const IntegerCase& c : cases) {
    EXPECT_EQ(ReadInteger(c.Text), c.Value) << '"' << c.Text << '"';
  }
}

struct MatchCase {
  std::string_view Pattern;
  std::string_view Name;
  bool Matches;
};

TEST(MatchesWildcard, FollowsTheWildcardRules) {
  const MatchCase cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "A.LOG", true},
      {"*.BAK", "old.bak", true},
      {"*.log", "a.log.gz", false},
      {"*.log", ".log", true},
      {"*.log", "log", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"*", "", true},
      {"*", "anything", true},
      {"*.*", "noext", true},
      {"*.*", "a.b", true},
      {"*.*", ".bashrc", true},
      {"foo.*", "foo", true},
      {"foo.*", "foobar", false},
      {"foo.*", "foo.bar", true},
      {"a.b.*", "a.b", false},
      {"QUV*.DMP", "quv123.dmp", true},
      {"*a*b*c", "xxaxxbxxcxxc", true},
      {"*a*b*c", "xxaxxbxx", false},
      {"***", "abc", true},
      {"@.log", "`.log", false},
      {"[x]", "{x}", false},
      {"^", "~", false},
      // "?" takes one character, of two, three or four bytes.
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"?", "\xE4\xB8\xAD", true},
      {"?", "\xF0\x9F\x98\x80", true},
      {"??", "\xF0\x9F\x98\x80", false},
      {"a?z", "a\xC3\xA9z", true},
      {"?_*.log", "\xC3\xA9_x.log", true},
      {"??_*.log", "\xC3\xA9_x.log", false},
      {"?", "", false},
      // Case pairs: Latin-1 e and y with diaeresis, Latin Extended-A (every other code point),
      // DZ with caron in three cases, Greek, final sigma, micro sign, Cyrillic, Deseret, Cherokee.
      {"\xC3\xA9.txt", "\xC3\xA9.TXT", true},
      {"\xC3\xA9.txt", "\xC3\x89.txt", true},
      {"\xC3\xBF", "\xC5\xB8", true},
      {"\xC4\x80", "\xC4\x81", true},
      {"\xC4\x81", "\xC4\x82", false},
      {"\xC7\x84", "\xC7\x85", true},
      {"\xC7\x86", "\xC7\x85", true},
      {"\xCE\xA9MEGA", "\xCF\x89mega", true},
      {"\xCF\x82", "\xCE\xA3", true},
      {"\xC2\xB5", "\xCE\x9C", true},
      {"\xD0\x96\xD0\xA3\xD0\xA0\xD0\x9D\xD0\x90\xD0\x9B.txt",
       "\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB.TXT", true},
      {"\xD0\x80", "\xD1\x90", true},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},
      {"\xEA\xAD\xB0", "\xE1\x8E\xA0", true},
      {"\xC3\xA9", "e", false},
      // Pairs whose UTF-8 lengths differ: capital sharp s, Kelvin sign, Ohm sign, long s.
      {"\xE1\xBA\x9E", "\xC3\x9F", true},
      {"\xC3\x9F.log", "\xE1\xBA\x9E.LOG", true},
      {"\xE2\x84\xAA.log", "k.log", true},
      {"K.log", "\xE2\x84\xAA.log", true},
      {"\xE2\x84\xA6", "\xCE\xA9", true},
      {"\xC5\xBF", "S", true},
      // Only simple foldings: sharp s is not "ss", and the Turkic dotted and dotless i stay apart.
      {"\xC3\x9F", "ss", false},
      {"\xC4\xB0", "i", false},
      {"I", "\xC4\xB1", false},
      // A character without case is only itself.
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", true},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAE", false},
      // A byte outside any valid sequence is one character and only itself, never the Latin-1
      // letter it would be: a lone lead byte, 0xFF, a stray continuation byte, a truncated
      // sequence, overlong forms, a code point past U+10FFFF.
      {"?", "\xC3", true},
      {"?", "\xFF", true},
      {"?", "\x80", true},
      {"\xC3", "\xC3", true},
      {"\xFF", "\xFF", true},
      {"\x80", "\x80", true},
      {"\xC3", "\xC3\xA9", false},
      {"\xC3", "\xC4", false},
      {"\xFF", "\xC3\xBF", false},
      {"\xC9", "\xC3\xA9", false},
      {"\xE9", "\xC3\xA9", false},
      {"??", "\xC3z", true},
      {"??", "\xC3\xA9\x80", true},
      {"??", "\xE4\xB8", true},
      {"?", "\xE4\xB8", false},
      {"???", "\xE4\xB8z", true},
      {"??", "\xC0\xAF", true},
      {"???", "\xE0\x80\xAF", true},
      {"????", "\xF4\x90\x80\x80", true},
      {"?", "\xF4\x90\x80\x80", false},
      // An encoded surrogate, as the Windows host writes an unpaired one, is one character; two
      // encoded halves of a pair are two.
      {"?", "\xED\xA0\x80", true},
      {"\xED\xA0\x80", "\xED\xA0\x80", true},
      {"\xED\xA0\x80", "\xED\xA0\x81", false},
      {"??", "\xED\xA0\xBD\xED\xB8\x80", true},
      // Characters around stars.
      {"*\xC3\xA9", "caf\xC3\xA9", true},
      {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", true},
      {"*\xE4\xB8\xAD*", "x\xE4\xB8\xADy", true},
      {"*\xC3\xA9*\xC3\xA9", "\xC3\xA9", false},
      {"*?", "\xF0\x9F\x98\x80", true},
      {"?*?", "\xF0\x9F\x98\x80", false},
      {"*\xC3\xA9", "e", false},
      {"\xC3\xA9t\xC3\xA9.*", "\xC3\x89T\xC3\x89", true},
      {"[ab].log", "a.log", false},
      {"[ab].log", "[ab].log", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.Pattern, c.Name), c.Matches)
        << '"' << c.Pattern << "\" vs \"" << c.Name << '"';
  }
}

struct SeparatorCase {
  char Separator;
  std::string_view Pattern;
  std::string_view Name;
  bool Matches;
};

// A pattern naming a folder matches nothing; what is a separator is the host's to say: on Linux
// a backslash is a character like any other.
TEST(MatchesWildcard, APatternHoldingTheSeparatorMatchesNothing) {
  const SeparatorCase cases[] = {
      {'\\', "sub\\*.log", "x.log", false},
      {'\\', "*\\", "a\\", false},
      {'\\', "sub/*.log", "x.log", false},
      {'/', "sub/*.log", "x.log", false},
      {'/', "*/", "a", false},
      {'/', "a\\b.log", "a\\b.log", true},
      {'/', "a\\*.log", "a\\xyz.log", true},
      {'/', "*\\", "a\\", true},
      {'/', "a\\b.log", "ab.log", false},
  };
  for (const SeparatorCase& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.Pattern, c.Name, c.Separator), c.Matches)
        << '"' << c.Pattern << "\" vs \"" << c.Name << "\" with " << c.Separator;
  }
}

// A name handed over inside a longer buffer: the bytes after it must not complete its last
// sequence.
TEST(MatchesWildcard, ReadsNoFurtherThanTheName) {
  constexpr std::string_view kZhong = "\xE4\xB8\xAD";
  EXPECT_TRUE(MatchesWildcard("??", kZhong.substr(0, 2)));
  EXPECT_FALSE(MatchesWildcard("?", kZhong.substr(0, 2)));
}

}  // namespace
}  // namespace oldsweep
