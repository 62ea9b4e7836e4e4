#include "platform/s3/transfer_watch.h"

#include <algorithm>
#include <thread>

#include "platform/interrupt.h"
#include "platform/strformat.h"

namespace qrw::s3 {
namespace {

// The longest sleep between two looks at the interrupt while a capped
// transfer waits its turn.
constexpr auto kPaceSlice = std::chrono::milliseconds(100);

}  // namespace

void TransferWatch::Connected() {
  connected_ = true;
  windowStart_ = Clock::now();
  windowMoved_ = Moved();
}

Error TransferWatch::Progress(int64_t down, int64_t up) {
  if (Error stop = StopReason(); stop.failed()) {
    return stop;
  }
  down_ = down;
  up_ = up;
  return connected_ ? CheckStall() : Error();
}

Error TransferWatch::Pace(size_t bytes) {
  if (!options_.bandwidth || bytes == 0) {
    return {};
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point until =
      start + options_.bandwidth->Take(static_cast<int64_t>(bytes), start);
  Error cut;
  for (Clock::time_point now = start; now < until && cut.ok(); now = Clock::now()) {
    cut = StopReason();
    if (cut.ok()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kPaceSlice));
    }
  }
  Exclude(Clock::now() - start);
  return cut;
}

Error TransferWatch::StopReason() const {
  if (Interrupted() && !afterInterrupt_) {
    return InterruptedError();
  }
  if (options_.stop && options_.stop->load()) {
    return Error::New(ErrorKind::kInterrupted,
                      "stopped: another transfer of the same job failed");
  }
  return {};
}

Error TransferWatch::CheckStall() {
  const int limit = options_.read_timeout_seconds;
  const Clock::time_point now = Clock::now();
  if (limit <= 0 || now - windowStart_ < std::chrono::seconds(limit)) {
    return {};
  }
  const int64_t moved = Moved() - windowMoved_;
  // (A header line counts once it is whole, so the count shown could
  // fall short of what came: the message gives the rule, not the count.)
  if (moved < kStallBytes) {
    return Errorf("stalled: fewer than %d bytes received or sent in the read time-out "
                  "of %d s",
                  kStallBytes, limit)
        .WithKind(ErrorKind::kTransient);
  }
  windowStart_ = now;
  windowMoved_ = Moved();
  return {};
}

}  // namespace qrw::s3
