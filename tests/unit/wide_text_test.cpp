#include "host/wide_text.h"

#include <gtest/gtest.h>

namespace oldsweep {
namespace {

std::string Wtf8(std::u16string_view units) {
  std::string text;
  AppendWtf8(units, text);
  return text;
}

struct NameCase {
  std::u16string Units;
  std::string Bytes;
};

// Every name the system can hold has one 8-bit form, and it leads back to exactly that name.
TEST(WideText, NamesRoundTripExactly) {
  const NameCase cases[] = {
      {u"", ""},
      {u"report.log.", "report.log."},
      {u"notes.txt ", "notes.txt "},
      {u"caf\u00E9", "caf\xC3\xA9"},
      {u"\u03A9mega", "\xCE\xA9mega"},
      {u"..\uFF3Ckeep\uFF3Cvictim", "..\xEF\xBC\xBCkeep\xEF\xBC\xBCvictim"},
      {u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\uFFFD", "\xEF\xBF\xBD"},
      {{u'a', char16_t(0xD800), u'b'},
       "a\xED\xA0\x80"
       "b"},
      {{char16_t(0xDC00)}, "\xED\xB0\x80"},
      {{char16_t(0xDBFF)}, "\xED\xAF\xBF"},
      {{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
      {{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}, "\xED\xA0\x80\xF0\x90\x80\x80"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(Wtf8(c.Units), c.Bytes);
    std::u16string back;
    EXPECT_TRUE(AppendUtf16(c.Bytes, back));
    EXPECT_EQ(back, c.Units);
  }
}

// Bytes no system name can have produced name nothing: the caller is told, and each bad byte
// shows as U+FFFD where the text is only displayed.
TEST(WideText, BytesThatNoNameGivesAreRefused) {
  const std::string_view cases[] = {
      "\xC3",              // cut short
      "\x80",              // a lone continuation byte
      "\xC0\xAF",          // an overlong '/'
      "\xE0\x80\xAF",      // another overlong '/'
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xFF",
      "\xED\xA0\x80\xED\xB0\x80",  // a pair written as two halves: not how the pair is written
  };
  for (std::string_view bytes : cases) {
    std::u16string units;
    EXPECT_FALSE(AppendUtf16(bytes, units)) << testing::PrintToString(std::string(bytes));
    EXPECT_NE(units.find(u'\uFFFD'), std::u16string::npos);
  }
}

}  // namespace
}  // namespace oldsweep
