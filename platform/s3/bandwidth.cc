/*
 * Limits throughput with a token count that is brought up to date only when someone takes from it,
 * so no timer or thread is needed. Take does not sleep: it charges the bytes under the lock and
 * returns the wait, which the caller must observe. BandwidthFromEnvironment builds the shared
 * bucket from a rate that ParseByteRate has checked.
 */
#include "platform/s3/bandwidth.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/environment.h"
#include "platform/strformat.h"

namespace qrw::s3 {

namespace {

constexpr int64_t kMinBurst = 16 * 1024;
constexpr int64_t kMinSlice = 1024;
constexpr int64_t kMaxSlice = 256 * 1024;

}  // namespace

// A rate below 1 is raised to 1, which keeps Take's division defined. At 1 MiB/s the burst is 128
// KiB and the slice 64 KiB.
Bandwidth::Bandwidth(int64_t bytes_per_second, Clock::time_point start)
    : rate_(std::max<int64_t>(bytes_per_second, 1)),
      burst_(std::max(rate_ / 8, kMinBurst)),
      slice_(static_cast<size_t>(std::clamp(rate_ / 16, kMinSlice, kMaxSlice))),
      last_(start) {}

Bandwidth::Clock::duration Bandwidth::Take(int64_t bytes, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Callers read the clock before locking, so times may arrive out of order; an older one adds no
  // tokens and does not move last_ back.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * static_cast<double>(rate_));
    last_ = now;
  }
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0) {
    return Clock::duration::zero();
  }
  // At 1 MiB/s with an empty bucket, taking 64 KiB gives a wait of 62.5 ms; a second such take at
  // the same instant waits 125 ms.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
}

Result<int64_t> ParseByteRate(std::string_view text) {
  int64_t multiplier = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': multiplier = int64_t{1} << 10; break;
      case 'M': case 'm': multiplier = int64_t{1} << 20; break;
      case 'G': case 'g': multiplier = int64_t{1} << 30; break;
      default: break;
    }
    if (multiplier != 1) {
      digits.remove_suffix(1);
    }
  }
  // Twelve digits at most keep stoll within range; a sign or a lone "K" is refused here as well.
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("%q is not a rate of bytes a second (a whole number, optionally with K, M "
                  "or G)",
                  std::string(text));
  }
  const int64_t number = std::stoll(std::string(digits));
  // Dividing the limit avoids overflow in the product: with G, 8589934591 is the largest number
  // accepted.
  if (number == 0 || number > std::numeric_limits<int64_t>::max() / multiplier) {
    return Errorf("%q is not a rate above zero", std::string(text));
  }
  return number * multiplier;
}

std::shared_ptr<Bandwidth> BandwidthFromEnvironment() {
  const std::string value = Getenv("QRW_S3_MAX_BANDWIDTH");
  if (value.empty()) {
    return nullptr;
  }
  Result<int64_t> rate = ParseByteRate(value);
  if (!rate.ok()) {
    std::fprintf(stderr, "warning: QRW_S3_MAX_BANDWIDTH: %s; no bandwidth cap\n",
                 rate.error().message().c_str());
    std::fflush(stderr);
    return nullptr;
  }
  return std::make_shared<Bandwidth>(rate.value());
}

}  // namespace qrw::s3
