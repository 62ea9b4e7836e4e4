#include "platform/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace qrw {
namespace {

TEST(PrintableNameTest, EscapesWhatATerminalWouldNotShow) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"example.edu.bag_one.tar", "example.edu.bag_one.tar"},
      {"", ""},
      {"a\nb.tar", "a\\nb.tar"},
      {"tab\there\r", "tab\\there\\r"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      // A backslash is doubled, so "a\\nb" and "a\nb" stay apart.
      {"a\\nb", "a\\\\nb"},
      // UTF-8 text stays; its C1 controls (here CSI, U+009B) do not.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
      {"\xc2\xa0", "\xc2\xa0"},
      // Bytes outside well-formed UTF-8, each on its own.
      {"\x9b" "x", "\\x9bx"},
      {"\xc3", "\\xc3"},
      {"\xc0\xaf", "\\xc0\\xaf"},          // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xe2\x82", "\\xe2\\x82"},          // cut off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableName(c.name), c.shown) << c.shown;
  }
}

}  // namespace
}  // namespace qrw
