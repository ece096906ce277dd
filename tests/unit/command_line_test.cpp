#include "host/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oldsweep {
namespace {

using Arguments = std::vector<std::string>;

struct SplitCase {
  const char* Why;
  std::string Raw;
  Arguments Expected;
};

void ExpectSplits(const std::vector<SplitCase>& cases) {
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(SplitCommandLine(c.Raw), c.Expected) << "raw line: [" << c.Raw << "]";
  }
}

TEST(SplitCommandLine, DropsTheProgramName) {
  ExpectSplits({
      {"empty line", "", {}},
      {"name only", "oldsweep", {}},
      {"name and blanks", "oldsweep   ", {}},
      {"plain name", "oldsweep a b c", {"a", "b", "c"}},
      {"quoted name with blanks", R"("C:\Program Files\oldsweep.exe" a)", {"a"}},
      {"name mixing quoted and plain stretches", R"(C:\"Program Files"\o.exe a)", {"a"}},
      {"blanks before the name", "   oldsweep a", {"a"}},
  });
}

TEST(SplitCommandLine, SeparatesOnRunsOfBlanksAndControlBytes) {
  ExpectSplits({
      {"runs of blanks", "oldsweep  a   b", {"a", "b"}},
      {"tab, 0x01 and 0x1F",
       "oldsweep\ta\x01"
       "b\x1f"
       "c",
       {"a", "b", "c"}},
      {"CR LF at the end", "oldsweep a b\r\n", {"a", "b"}},
      {"0x21, DEL and high bytes belong to arguments",
       "oldsweep !a \x7f \xe9t\xc3\xa9",
       {"!a", "\x7f", "\xe9t\xc3\xa9"}},
  });
}

TEST(SplitCommandLine, QuotedStretches) {
  ExpectSplits({
      {"backslash before a quote is a plain byte",
       R"(oldsweep "C:\My Dir\" *.bak 30)",
       {R"(C:\My Dir\)", "*.bak", "30"}},
      {"stretch holding blanks", R"(oldsweep "a b" c)", {"a b", "c"}},
      {"quoted and plain stretches join", R"(oldsweep a"b c"d e)", {"ab cd", "e"}},
      {"no escapes inside a stretch", R"(oldsweep "a\"b c")", {R"(a\b)", "c"}},
      {"empty stretch inside an argument", R"(oldsweep b"" c)", {"b", "c"}},
      {"unclosed stretch runs to the end", R"(oldsweep a " b c)", {"a", " b c"}},
      {"unclosed stretch after text", R"(oldsweep a "b)", {"a", "b"}},
      {"leading blank kept, trailing blank kept", R"(oldsweep " 30" "30 ")", {" 30", "30 "}},
  });
}

TEST(SplitCommandLine, EmptyQuotePairsWhereAnArgumentBeginsAreBlanks) {
  ExpectSplits({
      {"pair between arguments", R"(oldsweep dir *.bak "" 30)", {"dir", "*.bak", "30"}},
      {"pair before the first argument", R"(oldsweep "" a)", {"a"}},
      {"two pairs in a row", R"(oldsweep """" a)", {"a"}},
      {"pair glued to the next argument", R"(oldsweep ""/nodel)", {"/nodel"}},
      {"pair and then a lone quote", R"(oldsweep a """ b)", {"a", " b"}},
      {"pair at the end", R"(oldsweep a "")", {"a"}},
  });
}

TEST(SplitCommandLine, CountStopsAtTheFirstEmptyArgument) {
  ExpectSplits({
      {"lone quote at the end", R"(oldsweep a b ")", {"a", "b"}},
      {"unclosed stretch of blanks is an argument", "oldsweep a \"  ", {"a", "  "}},
      {"NUL ends the line", std::string("oldsweep a\0b c", 14), {"a"}},
  });
}

TEST(SplitCommandLine, KeepsLongArgumentsWhole) {
  const std::string longPath(5000, 'x');
  const std::string longQuoted = std::string(4100, ' ') + "30";
  ExpectSplits({
      {"5000-byte plain argument", "oldsweep " + longPath + " y", {longPath, "y"}},
      {"4102-byte quoted argument", "oldsweep a b \"" + longQuoted + "\"", {"a", "b", longQuoted}},
  });
}

}  // namespace
}  // namespace oldsweep
