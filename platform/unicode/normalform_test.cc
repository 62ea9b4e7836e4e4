#include "platform/unicode/normalform.h"

#include <gtest/gtest.h>

namespace qrw {
namespace {

constexpr char kComposed[] = "caf\xC3\xA9";     // e with acute, one code point
constexpr char kDecomposed[] = "cafe\xCC\x81";  // e, then the combining acute

TEST(NormalFormTest, ComposedAndDecomposedNamesMeetInNfc) {
  EXPECT_EQ(ToNfc(kDecomposed), kComposed);
  EXPECT_EQ(ToNfc(kComposed), kComposed);
  EXPECT_EQ(ToNfc("plain"), "plain");
  EXPECT_EQ(ToNfc("caf\xE9"), std::nullopt);  // Latin-1 is not normalised into anything
}

TEST(NormalFormTest, NamesTheFormOfAText) {
  EXPECT_EQ(FormOf(kComposed), NormalForm::kNfc);
  EXPECT_EQ(FormOf(kDecomposed), NormalForm::kNfd);
  EXPECT_EQ(FormOf("plain"), NormalForm::kNfc);
  EXPECT_EQ(FormOf(std::string(kComposed) + kDecomposed), NormalForm::kNeither);
  EXPECT_EQ(FormOf("caf\xE9"), NormalForm::kNeither);
  EXPECT_STREQ(NormalFormName(NormalForm::kNfd), "NFD");
}

}  // namespace
}  // namespace qrw
