#include "platform/strformat.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qrw {
namespace {

TEST(StrformatTest, Verbs) {
  EXPECT_EQ(Sprintf("%s/%s: %d", "b", std::string("k"), 42), "b/k: 42");
  EXPECT_EQ(Sprintf("error: %v", Error::New("boom")), "error: boom");
  EXPECT_EQ(Sprintf("%v and %v", 7, int64_t{-3}), "7 and -3");
  EXPECT_EQ(Sprintf("invalid value %q for flag -%s", "a\"b\n", "limit"),
            "invalid value \"a\\\"b\\n\" for flag -limit");
  EXPECT_EQ(Sprintf("%c|%x|%x", 'Z', 255, "AB"), "Z|ff|4142");
  const std::vector<uint8_t> digest = {0x00, 0xab, 0x10};
  EXPECT_EQ(Sprintf("'%x'", digest), "'00ab10'");
  EXPECT_EQ(Sprintf("100%% of %d", 3), "100% of 3");
  // Running out of arguments marks the verb and keeps the text before it.
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
}

TEST(StrformatTest, WidthAndAlignment) {
  EXPECT_EQ(Sprintf("[%-6s][%6s][%-5d][%05d]", "ab", "ab", 42, -42), "[ab    ][    ab][42   ][-0042]");
  EXPECT_EQ(Sprintf("%-3s|", "longer"), "longer|");
  // The value needs more than 32 bits; its ten digits get six spaces to reach 16.
  EXPECT_EQ(Sprintf("%-16d|", int64_t{5368709120}), "5368709120      |");
}

// The most negative number has no positive counterpart to negate, and a
// width is a number from the format text: neither may break the formatter.
TEST(StrformatTest, ExtremeNumbersAndWidths) {
  EXPECT_EQ(Sprintf("%x %d", INT64_MIN, INT64_MIN),
            "-8000000000000000 -9223372036854775808");
  EXPECT_EQ(Sprintf("%x", int64_t{-255}), "-ff");
  // The width passes the limit at its seventh digit; the rest are swallowed, so none of them leak
  // into the output.
  EXPECT_EQ(Sprintf("[%99999999999d]", 7), "[%!(BADWIDTH)7]");
  // This many digits would overflow a 64-bit width if they were all accumulated.
  EXPECT_EQ(Sprintf("[%999999999999999999999999s]", "a"), "[%!(BADWIDTH)a]");
  EXPECT_EQ(Sprintf("[%4s]", "a"), "[   a]");
}

// Only the format is scanned for verbs, so the "%s" inside the argument is copied as it stands and
// does not ask for another argument.
TEST(StrformatTest, ErrorfKeepsPercentSignsOfArguments) {
  Error err = Errorf("Error copying file: %v", Error::New("100% broken %s"));
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(err.message(), "Error copying file: 100% broken %s");
}

// A message that shows an error keeps what the other side said of it, so
// that advice can be given on a wrapped error; its kind stays its own.
TEST(StrformatTest, ErrorfKeepsTheCauseOfTheErrorItShows) {
  const Error refused =
      Error::New(ErrorKind::kRefused, "403 InvalidAccessKeyId").WithReply(403, "InvalidAccessKeyId");
  Error wrapped = Errorf("Error checking key '%s': '%v'", "a.tar", refused);
  EXPECT_EQ(wrapped.message(), "Error checking key 'a.tar': '403 InvalidAccessKeyId'");
  EXPECT_EQ(wrapped.s3_code(), "InvalidAccessKeyId");
  EXPECT_EQ(wrapped.http_status(), 403);
  EXPECT_EQ(wrapped.kind(), ErrorKind::kOther);
  EXPECT_EQ(Errorf("%v; then %v", Error::New("local"), refused).s3_code(), "InvalidAccessKeyId");
  EXPECT_EQ(Errorf("no error among %d", 3).s3_code(), "");

  const Error retold = refused.Retold("told otherwise");
  EXPECT_EQ(retold.message(), "told otherwise");
  EXPECT_EQ(retold.kind(), ErrorKind::kRefused);
  EXPECT_EQ(retold.s3_code(), "InvalidAccessKeyId");
  EXPECT_FALSE(Error().WithReply(1, "x").failed());
  EXPECT_FALSE(Error().WithTransportCause("x").failed());
}

}  // namespace
}  // namespace qrw
