/*
 * Checks the text form, the year limits, the nanosecond carry and the local zone offset of
 * Timestamp. Most cases use fixed epoch seconds; only the tests of Now and NowLocal read the
 * clock, and those check just the offset, the zero flag and a lower bound.
 */
#include "core/records/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace qrw {
namespace {

TEST(TimestampTest, ZeroTimeIsFirstInstantOfYearOne) {
  EXPECT_EQ(Timestamp().ToRFC3339(), "0001-01-01T00:00:00Z");
}

TEST(TimestampTest, RFC3339Forms) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    const char* want;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 0, 0, "2023-11-14T22:13:20Z"},
      {1700000000, 500000000, 0, "2023-11-14T22:13:20.5Z"},
      {1700000000, 120, 0, "2023-11-14T22:13:20.00000012Z"},
      {1700000000, 999999999, 0, "2023-11-14T22:13:20.999999999Z"},
      {1700000000, 0, 3600 + 1800, "2023-11-14T23:43:20+01:30"},
      {1700000000, 0, -5 * 3600, "2023-11-14T17:13:20-05:00"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},     // leap day of a 400-year leap year
      {-1, 0, 0, "1969-12-31T23:59:59Z"},            // before the epoch
      {-62135596800, 0, 0, "0001-01-01T00:00:00Z"},  // year 1, set explicitly
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  // The cases include both sides of the epoch, a leap day, and a year 1 instant that prints like
  // the zero time though it was set explicitly.
  for (const Case& c : cases) {
    Timestamp t = Timestamp::FromUnix(c.seconds, c.nanos, c.offset);
    EXPECT_EQ(t.ToRFC3339(), c.want) << c.seconds;
    EXPECT_TRUE(t.HasRFC3339Year());
  }
}

TEST(TimestampTest, YearsBeyondRFC3339AreRefused) {
  EXPECT_FALSE(Timestamp::FromUnix(253402300800, 0).HasRFC3339Year());  // year 10000
  EXPECT_TRUE(Timestamp::FromUnix(253402300800, 0).CheckRFC3339Year().failed());
  // One second before year 0 begins.
  EXPECT_FALSE(Timestamp::FromUnix(-62167219201, 0).HasRFC3339Year());  // year -1
  // The zero time has its own fixed text and passes without a date calculation.
  EXPECT_FALSE(Timestamp().CheckRFC3339Year().failed());
}

TEST(TimestampTest, FromUnixCarriesNanosAndNowIsUtc) {
  Timestamp t = Timestamp::FromUnix(10, -1);
  EXPECT_EQ(t.seconds, 9);
  EXPECT_EQ(t.nanos, 999999999);
  Timestamp now = Timestamp::Now();
  EXPECT_FALSE(now.is_zero);
  EXPECT_EQ(now.utc_offset, 0);
  EXPECT_GT(now.seconds, 1600000000);
}

TEST(TimestampTest, LocalZoneOffset) {
  // A POSIX zone rule needs no zone database: 5 hours 30 minutes east.
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  // POSIX zones state what to add to local time to reach UTC, so a minus sign means east.
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  Timestamp t = Timestamp::FromUnixLocal(1700000000, 0);
  Timestamp now = Timestamp::NowLocal();
  // TZ belongs to the whole process, so it is put back before the checks, and tzset makes the C
  // library read it again.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(t.utc_offset, 5 * 3600 + 1800);
  // 22:13:20 plus 5:30 passes midnight, so the date moves on to the 15th.
  EXPECT_EQ(t.ToRFC3339(), "2023-11-15T03:43:20+05:30");
  EXPECT_EQ(now.utc_offset, 5 * 3600 + 1800);
}

}  // namespace
}  // namespace qrw
