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
      {"?", "\xC3\xA9", false},
      {"??", "\xC3\xA9", true},
      {"\xC3\xA9.txt", "\xC3\xA9.TXT", true},
      {"\xC3\xA9.txt", "\xC3\x89.txt", false},
      {"[ab].log", "a.log", false},
      {"[ab].log", "[ab].log", true},
      {"sub/*.log", "x.log", false},
      {"sub\\*.log", "x.log", false},
      {"*\\", "a\\", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.Pattern, c.Name), c.Matches)
        << '"' << c.Pattern << "\" vs \"" << c.Name << '"';
  }
}

}  // namespace
}  // namespace oldsweep
