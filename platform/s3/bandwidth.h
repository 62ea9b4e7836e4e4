// A cap on the bytes a second that all transfers of a run move together.
//
// One Bandwidth is shared by every connection of a run (uploads and
// downloads alike): each connection takes the bytes it is about to send, or
// has just received, from the one bucket and waits as long as it tells.
// Reply and request bodies count; headers do not.
//
// The bucket refills at the rate and holds at most a burst of an eighth of
// a second (at least 16 KiB), so that an idle moment lends little to the
// next: over any stretch of time the bytes taken exceed rate × time by at
// most the burst. A take larger than what the bucket holds is granted at
// once and paid back by the wait (the bucket goes into debt), so that takes
// from several threads queue behind each other in the order they came.
//
// Thread-safe.
#ifndef QRW_PLATFORM_S3_BANDWIDTH_H_
#define QRW_PLATFORM_S3_BANDWIDTH_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/error.h"

namespace qrw::s3 {

class Bandwidth {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytes_per_second` > 0. The bucket starts empty at `start`.
  explicit Bandwidth(int64_t bytes_per_second, Clock::time_point start = Clock::now());

  int64_t rate() const { return rate_; }
  int64_t burst() const { return burst_; }
  // How many bytes a connection should move between two takes: a
  // sixteenth of a second's worth, from 1 KiB to 256 KiB, so that one
  // connection's wait is short and the connections share evenly.
  size_t slice() const { return slice_; }

  // Takes `bytes` at `now` and returns how long the caller must wait before
  // moving them on (zero when the bucket held them).
  Clock::duration Take(int64_t bytes, Clock::time_point now = Clock::now());

 private:
  const int64_t rate_;
  const int64_t burst_;
  const size_t slice_;
  std::mutex mu_;
  double tokens_ = 0;  // below zero while in debt
  Clock::time_point last_;
};

// A rate as written: a whole number of bytes a second, or a number followed
// by K, M or G (either case; powers of 1024), e.g. "500K", "2M", "1G". Zero,
// negative and other texts are refused.
Result<int64_t> ParseByteRate(std::string_view text);

// The cap that QRW_S3_MAX_BANDWIDTH sets; nullptr for none. A value that is
// no rate gives no cap and one warning on standard error, as the other
// settings of the environment fall back to their defaults when mistyped.
std::shared_ptr<Bandwidth> BandwidthFromEnvironment();

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_BANDWIDTH_H_
