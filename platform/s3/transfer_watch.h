// The watch kept over one HTTP transfer of the Transport: what moved and
// when, so that a stalled transfer fails; the bandwidth cap's turns, waited
// in short sleeps; and the stops (an interrupt, the stop of the job).
//
// A transfer is stalled when fewer than kStallBytes (reply headers and both
// bodies together) move in one read time-out, counted from when the
// connection stands. Time that the transfer stands still by choice (a wait
// at the cap, the reader busy elsewhere) is left out of that clock.
//
//   TransferWatch watch(options, request.after_interrupt);
//   watch.Start();
//   ... on connect:  watch.Connected();
//   ... on progress: if (Error e = watch.Progress(down, up)) { stop with e }
//   ... per body slice: if (Error e = watch.Pace(bytes)) { stop with e }
#ifndef QRW_PLATFORM_S3_TRANSFER_WATCH_H_
#define QRW_PLATFORM_S3_TRANSFER_WATCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/error.h"
#include "platform/s3/transport_options.h"

namespace qrw::s3 {

class TransferWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Fewer bytes than this moved in one read time-out is a stall.
  static constexpr int64_t kStallBytes = 1024;

  // `options` must outlive the watch. With `afterInterrupt`, an interrupt
  // does not stop the transfer (one that cleans up after it).
  TransferWatch(const TransportOptions& options, bool afterInterrupt)
      : options_(options), afterInterrupt_(afterInterrupt) {}

  // The transfer begins; the stall clock waits for Connected.
  void Start() { windowStart_ = Clock::now(); }
  // The connection stands: the stall clock runs from now.
  void Connected();
  // A reply header line of `bytes` came.
  void AddHeaderBytes(int64_t bytes) { headerBytes_ += bytes; }

  // The body bytes received and sent so far: the stop, or a stall, as an
  // error when the transfer must end; else none.
  Error Progress(int64_t down, int64_t up);
  // Waits the turn of `bytes` at the bandwidth cap, if there is one, in
  // short sleeps that look at the interrupt and the stop in between; the
  // time waited is left out of the stall clock. The stop that cut the wait
  // short, if one did.
  Error Pace(size_t bytes);
  // Why the transfer must stop now: an interrupt (unless afterInterrupt) or
  // the stop of its job; else no error.
  Error StopReason() const;
  // Leaves `away` out of the stall clock: the transfer stood still while
  // its reader did other work, which is no slowness of the peer.
  void Exclude(Clock::duration away) { windowStart_ += away; }

 private:
  // Once a read time-out has passed since the window began: a stall when
  // fewer than kStallBytes moved in it, else a new window.
  Error CheckStall();
  // Bytes moved so far: the reply's headers and both bodies.
  int64_t Moved() const { return headerBytes_ + down_ + up_; }

  const TransportOptions& options_;
  const bool afterInterrupt_;
  bool connected_ = false;
  int64_t headerBytes_ = 0;
  int64_t down_ = 0;
  int64_t up_ = 0;
  Clock::time_point windowStart_;  // of the stall check
  int64_t windowMoved_ = 0;        // Moved() at windowStart_
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_TRANSFER_WATCH_H_
