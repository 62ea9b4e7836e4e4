#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qrw {
namespace {

TEST(Utf8Test, JudgesEachKindOfSequence) {
  struct Case {
    std::string text;
    size_t firstInvalid;
  };
  constexpr size_t kValid = std::string_view::npos;
  const Case cases[] = {
      {"", kValid},
      {"plain ascii", kValid},
      {"caf\xC3\xA9", kValid},                 // U+00E9
      {"\xE2\x82\xAC", kValid},                // U+20AC
      {"\xF0\x9F\x98\x80", kValid},            // U+1F600
      {"\xF4\x8F\xBF\xBF", kValid},            // U+10FFFF, the last
      {"\xEF\xBB\xBF", kValid},                // a byte-order mark is a character
      {"caf\xE9", 3},                          // Latin-1
      {"a\x80", 1},                            // a lone continuation byte
      {"\xC0\xAF", 0},                         // overlong '/'
      {"\xE0\x80\xAF", 0},                     // overlong, three bytes
      {"\xF0\x80\x80\xAF", 0},                 // overlong, four bytes
      {"\xED\xA0\x80", 0},                     // a surrogate
      {"\xF4\x90\x80\x80", 0},                 // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"ok\xE2\x82", 2},                       // cut short at the end
      {"\xE2\x82(", 0},                        // cut short before ASCII
      {"\xFF", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstInvalidUtf8(c.text), c.firstInvalid) << EscapeInvalidUtf8(c.text);
    EXPECT_EQ(IsValidUtf8(c.text), c.firstInvalid == kValid);
  }
}

TEST(Utf8Test, EscapesOnlyTheBadBytes) {
  EXPECT_EQ(EscapeInvalidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(EscapeInvalidUtf8("caf\xE9 \xE2\x82(x"), "caf\\xE9 \\xE2\\x82(x");
  // A backslash is doubled, so that an escape cannot be mistaken for bytes.
  EXPECT_EQ(EscapeInvalidUtf8("a\\xE9\xE9"), "a\\\\xE9\\xE9");
  EXPECT_TRUE(IsValidUtf8(EscapeInvalidUtf8("\xFF\xC0\xAF\xED\xA0\x80")));
}

}  // namespace
}  // namespace qrw
