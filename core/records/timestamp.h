// Wall-clock timestamps with their zone, as the preservation records carry
// them, and their RFC 3339 text form.
//
// A Timestamp is an instant (seconds and nanoseconds since the Unix epoch, in
// UTC) together with the offset of the zone it was taken in. A default
// Timestamp is the zero time: it was never set, and prints as the first
// instant of year 1, "0001-01-01T00:00:00Z".
//
//   Timestamp::FromUnix(0, 0).ToRFC3339()              == "1970-01-01T00:00:00Z"
//   Timestamp::FromUnix(0, 500000000, 3600).ToRFC3339() == "1970-01-01T01:00:00.5+01:00"
#ifndef QRW_CORE_RECORDS_TIMESTAMP_H_
#define QRW_CORE_RECORDS_TIMESTAMP_H_

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qrw {

struct Timestamp {
  int64_t seconds = 0;     // seconds since the Unix epoch (UTC)
  int32_t nanos = 0;       // 0..999999999
  int32_t utc_offset = 0;  // zone offset east of UTC, seconds
  bool is_zero = true;     // never set: prints as 0001-01-01T00:00:00Z

  // The current time, in UTC.
  static Timestamp Now();
  // The current time, in the process's local zone (TZ).
  static Timestamp NowLocal();
  // The instant `seconds`.`nanos` after the epoch, seen in the zone
  // `utc_offset` seconds east of UTC. Nanoseconds outside 0..999999999 are
  // carried into the seconds.
  static Timestamp FromUnix(int64_t seconds, int32_t nanos, int32_t utc_offset = 0);
  // The instant seen in the process's local zone, with that zone's offset
  // at that instant.
  static Timestamp FromUnixLocal(int64_t seconds, int32_t nanos);

  // RFC 3339: date, "T", time, a fractional second of up to nine digits only
  // when it is not zero (trailing zeros dropped), then "Z" for UTC or the
  // offset as +hh:mm / -hh:mm.
  std::string ToRFC3339() const;

  // Whether the local date's year lies in 0..9999, the years RFC 3339 can
  // write; the JSON forms of the records refuse other times.
  bool HasRFC3339Year() const;
  // The error the JSON forms give for a time HasRFC3339Year refuses.
  Error CheckRFC3339Year() const;

  // The same instant, zone and zero state.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace qrw

#endif  // QRW_CORE_RECORDS_TIMESTAMP_H_
