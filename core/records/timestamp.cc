/*
 * Builds timestamps from the clock or from epoch seconds, and turns them into calendar dates and
 * RFC 3339 text. Every factory goes through FromUnix, which normalizes the nanoseconds and clears
 * is_zero. The instant stays in UTC; the offset is added only when the year is checked or the text
 * is written.
 */
#include "core/records/timestamp.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace qrw {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Floor division, so that instants before the epoch fall on the right day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // For -1 / 86400 plain division gives 0; this lowers it to -1, the day before the epoch, which
  // leaves second 86399, or 23:59:59.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The proleptic Gregorian date of the day `days` after 1970-01-01
// (H. Hinnant's days-to-civil algorithm: shift to eras of 400 years that
// begin on 1 March, so that the leap day is the last day of a year).
CivilDate CivilFromDays(int64_t days) {
  // Moves day 0 to 0000-03-01. For 1970-01-01 this gives era 4, doe 135080, yoe 369, doy 306 and
  // mp 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;                                // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Seconds since the epoch of the instant in local time.
int64_t LocalSeconds(const Timestamp& t) { return t.seconds + t.utc_offset; }

}  // namespace

Timestamp Timestamp::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0);
}

Timestamp Timestamp::NowLocal() {
  Timestamp now = Now();
  return FromUnixLocal(now.seconds, now.nanos);
}

Timestamp Timestamp::FromUnixLocal(int64_t seconds, int32_t nanos) {
  Timestamp t = FromUnix(seconds, nanos, 0);
  // Uses the seconds after the carry, so the offset is that of the final instant. If localtime_r
  // fails, the offset stays 0.
  time_t when = static_cast<time_t>(t.seconds);
  struct tm local{};
  if (localtime_r(&when, &local) != nullptr) t.utc_offset = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

Timestamp Timestamp::FromUnix(int64_t seconds, int32_t nanos, int32_t utc_offset) {
  Timestamp t;
  // FromUnix(10, -1) has a carry of -1 and becomes 9 seconds and 999999999 nanoseconds.
  int64_t carry = FloorDiv(nanos, 1000000000);
  t.seconds = seconds + carry;
  t.nanos = static_cast<int32_t>(nanos - carry * 1000000000);
  t.utc_offset = utc_offset;
  t.is_zero = false;
  return t;
}

bool Timestamp::HasRFC3339Year() const {
  if (is_zero) return true;
  // The offset can change the answer: 9999-12-31T23:59:59Z seen at +01:00 is already in year
  // 10000.
  int64_t year = CivilFromDays(FloorDiv(LocalSeconds(*this), kSecondsPerDay)).year;
  return year >= 0 && year <= 9999;
}

Error Timestamp::CheckRFC3339Year() const {
  if (HasRFC3339Year()) return {};
  return Error::New("cannot encode a timestamp as JSON: year outside of range [0,9999]");
}

std::string Timestamp::ToRFC3339() const {
  if (is_zero) return "0001-01-01T00:00:00Z";
  const int64_t local = LocalSeconds(*this);
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs_of_day = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);

  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(secs_of_day / 3600), static_cast<int>(secs_of_day / 60 % 60),
                static_cast<int>(secs_of_day % 60));
  std::string out = buf;

  if (nanos != 0) {
    // Padding to nine digits keeps the place value: 120 becomes ".000000120", then ".00000012".
    // The trimming stops because some digit is not zero.
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }

  if (utc_offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately because at -1800 seconds the hour is 0 and could not carry
    // it.
    const int minutes = std::abs(utc_offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", utc_offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += buf;
  }
  return out;
}

}  // namespace qrw
