// When and how an S3 session tries a request again: one policy for every
// request of a session, asked by every loop that repeats one.
//
// Only failures whose kind is retryable (platform/error.h) are tried again:
// a connection that failed, was cut or stalled, a time-out, a body cut
// short (kTransient), a throttled request (429, SlowDown) and a failure of
// the service (5xx, InternalError). Certificate, TLS, URL and protocol
// failures, refusals, missing objects and failures of the request's own
// body source are never repeated, and after an interrupt nothing is.
//
// One operation (a request with its repeats) makes at most max_attempts
// attempts for all its failures together, or the operation's own count
// where it has one (opening an object's body: five). Between attempts it
// waits with exponential back-off and full jitter: a random time of up to
// min(20 s, 100 ms * 2^n) before repeat n, cut short by an interrupt. A
// reply that says when to come back (Retry-After, in seconds or as an HTTP
// date) is waited for at least that long, up to the same 20 s. No
// attempt starts once the operation has run for its time budget (and no
// wait reaches past it), so that a long run of repeats ends in bounded time
// whatever AWS_MAX_ATTEMPTS says.
#ifndef QRW_PLATFORM_S3_RETRY_H_
#define QRW_PLATFORM_S3_RETRY_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/s3/transport.h"

namespace qrw::s3 {

// The <Code> of an S3 error reply's body, or "".
std::string ErrorCode(const Response& response);

// The most any wait between two attempts lasts.
inline constexpr std::chrono::milliseconds kBackOffCeiling{20000};

// How long the reply asks to be left alone (its Retry-After: whole seconds,
// or an HTTP date compared with `now`), capped at kBackOffCeiling; zero
// without one, for a date past, and for a value that is neither.
std::chrono::milliseconds RetryAfter(const Response& response,
                                     std::chrono::system_clock::time_point now =
                                         std::chrono::system_clock::now());

class RetryPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultBudget{30 * 60};
  // A body that continues where it was cut (or stalled) counts its cuts as
  // one operation until a continuation has brought this many bytes: only
  // then does the next cut start a count of its own. A peer that sends a
  // little on each connection and then stalls ends the body after
  // max_attempts connections, not after the budget.
  static constexpr int64_t kProgressBytes = int64_t{8} << 20;

  explicit RetryPolicy(int max_attempts = 3, Clock::duration budget = kDefaultBudget)
      : max_attempts_(max_attempts < 1 ? 1 : max_attempts), budget_(budget) {}

  int max_attempts() const { return max_attempts_; }

  // The attempts of one operation, begun when it is made.
  class Operation {
   public:
    // After attempt number attempts() failed with an error of `kind`:
    // whether another attempt is to be made. When it is, the back-off has
    // been waited (at least `at_least`, a reply's Retry-After) and
    // attempts() counts the new attempt.
    bool Again(ErrorKind kind, std::chrono::milliseconds at_least = {});
    // Attempts made so far (the first one included once it is made).
    int attempts() const { return attempts_; }

   private:
    friend class RetryPolicy;
    Operation(int limit, Clock::time_point deadline) : limit_(limit), deadline_(deadline) {}

    int limit_;
    Clock::time_point deadline_;
    int attempts_ = 1;
  };

  // An operation of at most `limit` attempts (0: max_attempts()).
  Operation Begin(int limit = 0) const {
    return Operation(limit > 0 ? limit : max_attempts_, Clock::now() + budget_);
  }

 private:
  int max_attempts_;
  Clock::duration budget_;
};

// Waits before repeat number `repeat` (1 for the second attempt), at least
// `at_least` (capped at kBackOffCeiling), at most until `deadline`.
void BackOff(int repeat, RetryPolicy::Clock::time_point deadline,
             std::chrono::milliseconds at_least = {});

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_RETRY_H_
