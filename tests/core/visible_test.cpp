/*
 * Pins the exact escaped form of text shown to people by running tables of raw input through
 * visibleText, quotedText and quotedChar and comparing the results literally. The first table
 * feeds the same input to both string functions: control characters, invalid bytes and invisible
 * marks come out alike, while quotes and backslashes gain a backslash only in the quoted form. The
 * second takes single code points, where the single quote needs the backslash and the double quote
 * stays bare.
 */
#include "core/visible.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kv {
namespace {

// The cases in which the former escapers of screen lines, error messages
// and typed addresses disagreed, and the neighbours that must stay as they are.
TEST(Visible, OneEscapeForEveryTextShownToPeople) {
  struct Case {
    std::string text;
    const char* visible;
    const char* quoted;
  };
  // Some literals are split in two, as in "\xff" "b", because a hex escape takes in any hex digit
  // that follows. The row with the zero byte states its length, 7, since a string built from the
  // bare literal would end at that byte.
  for (const Case& c : std::initializer_list<Case>{
           {"Größe – 👍", "Größe – 👍", "\"Größe – 👍\""},
           {"C:\\Users\\\"x\"", "C:\\Users\\\"x\"", "\"C:\\\\Users\\\\\\\"x\\\"\""},
           {std::string("\0\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f", "\"\\x00\\x01\\x1b[2J\\x7f\""},
           {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
           {"\xc2\x85\xc2\x9b", "\\u0085\\u009b", "\"\\u0085\\u009b\""},         // C1
           {"a\xff" "b\xc3", "a\\xffb\\xc3", "\"a\\xffb\\xc3\""},               // not UTF-8
           {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\xed\\xa0\\x80\""},          // encoded surrogate
           {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029", "\"\\u2028\\u2029\""},  // line breaks
           {"\xe2\x80\xaegpj.exe", "\\u202egpj.exe", "\"\\u202egpj.exe\""},     // right-to-left override
           {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069", "\"\\u2066x\\u2069\""},
           {"\xe2\x80\x8f\xe2\x80\x8b", "\\u200f\\u200b", "\"\\u200f\\u200b\""},  // invisible marks
           {"a\xc2\xa0" "b\xc2\xad" "c", "a\\u00a0b\\u00adc", "\"a\\u00a0b\\u00adc\""},
           {"\xef\xbb\xbf\xee\x80\x80", "\\ufeff\\ue000", "\"\\ufeff\\ue000\""},  // byte-order mark, private use
           {"\xf3\xa0\x80\x81\xf3\xb0\x80\x80", "\\U000e0001\\U000f0000", "\"\\U000e0001\\U000f0000\""},
       }) {
    EXPECT_EQ(visibleText(c.text), c.visible) << c.visible;
    EXPECT_EQ(quotedText(c.text), c.quoted) << c.visible;
  }
}

TEST(Visible, QuotedCharEscapesItsOwnQuote) {
  struct Case {
    char32_t cp;
    const char* want;
  };
  // A lone surrogate such as 0xd800 has no UTF-8 form, so it is shown by its number.
  for (const Case& c : std::initializer_list<Case>{{'S', "'S'"},
                                                    {0, "'\\x00'"},
                                                    {'\'', "'\\''"},
                                                    {'"', "'\"'"},
                                                    {'\\', "'\\\\'"},
                                                    {0x85, "'\\u0085'"},
                                                    {0xa0, "'\\u00a0'"},
                                                    {0xe9, "'é'"},
                                                    {0xd800, "'\\ud800'"}}) {
    EXPECT_EQ(quotedChar(c.cp), c.want);
  }
}

}  // namespace
}  // namespace kv
