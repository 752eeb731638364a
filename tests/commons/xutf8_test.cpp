// The escaping that log lines use for texts from outside: one line whatever the text holds,
// ordinary texts unchanged, long ones cut at a letter's boundary with their length told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/xutf8/utf8.h"

namespace tarvelo::xutf8 {
namespace {

TEST(Utf8, ValidTakesWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"", true},
           {std::string("a\0b", 3), true},
           {"Ключ ✓ 𝄞", true},
           {"\xcf\xf0", false},          // a lead byte followed by another lead byte
           {"ok\xd0", false},            // cut short at the end
           {"\xc0\xaf", false},          // overlong
           {"\xed\xa0\x80", false},      // a surrogate
           {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
           {"\x80", false},
       }) {
    EXPECT_EQ(Valid(c.text), c.valid) << Quote(c.text);
  }
}

TEST(Utf8, ForLogKeepsOrdinaryTextsAndEscapesWhatWouldBreakTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"unknown message type: type.googleapis.com/x.Y", "unknown message type: type.googleapis.com/x.Y"},
      {"ILLEGAL_STATE: \"quoted\" C:\\path", "ILLEGAL_STATE: \"quoted\" C:\\path"},  // no quotes around: as is
      {"Неверный пароль ✓", "Неверный пароль ✓"},
      {"a\nFAKE line\r\n", "a\\nFAKE line\\r\\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {std::string("\0\x7f\t", 3), "\\x00\\x7f\\t"},
      {"\xcf\xf0", "\\xcf\\xf0"},
      {"\xc2\x85\u202e", "\\u0085\\u202e"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ForLog(in), want) << Quote(in);
}

TEST(Utf8, LongTextsAreCutAtALettersBoundaryWithTheirLength) {
  struct Case {
    std::string text;
    size_t limit;
    std::string for_log;
    std::string quoted;
  };
  for (const auto& c : std::vector<Case>{
           {"abcdef", 6, "abcdef", "\"abcdef\""},
           {"abcdefg", 6, "abcdef (cut from 7 bytes)", "\"abcdef\" (cut from 7 bytes)"},
           // "Ж" takes two bytes: a cut in its middle leaves it out whole.
           {"abcdeЖ", 6, "abcde (cut from 7 bytes)", "\"abcde\" (cut from 7 bytes)"},
           {"abcde\xffZ", 6, "abcde\\xff (cut from 7 bytes)", "\"abcde\\xff\" (cut from 7 bytes)"},
           {"\n\n\n\n", 2, "\\n\\n (cut from 4 bytes)", "\"\\n\\n\" (cut from 4 bytes)"},
       }) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(ForLog(c.text, c.limit), c.for_log);
    EXPECT_EQ(QuoteForLog(c.text, c.limit), c.quoted);
  }
  const std::string huge(4 * 1024 * 1024, '\n');
  const std::string shown = ForLog(huge);
  EXPECT_EQ(shown.size(), 2 * kLogTextLimit + std::string(" (cut from 4194304 bytes)").size());
  EXPECT_TRUE(shown.ends_with("\\n (cut from 4194304 bytes)"));
}

}  // namespace
}  // namespace tarvelo::xutf8
