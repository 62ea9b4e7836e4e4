#include "platform/s3/retry.h"

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include "platform/interrupt.h"
#include "platform/s3/xml.h"

namespace qrw::s3 {
namespace {

constexpr std::chrono::milliseconds kBase{100};
constexpr std::chrono::milliseconds kCap{20000};
// Waits are slept in steps this long, so that an interrupt ends them.
constexpr std::chrono::milliseconds kStep{50};

}  // namespace

std::string ErrorCode(const Response& response) {
  std::optional<ErrorReply> error = ParseErrorReply(response.body);
  return error ? error->code : "";
}

bool RetryPolicy::Operation::Again(ErrorKind kind) {
  if (!Retryable(kind) || attempts_ >= limit_ || Interrupted() ||
      Clock::now() >= deadline_) {
    return false;
  }
  BackOff(attempts_, deadline_);
  if (Interrupted() || Clock::now() >= deadline_) {
    return false;
  }
  ++attempts_;
  return true;
}

void BackOff(int repeat, RetryPolicy::Clock::time_point deadline) {
  using Clock = RetryPolicy::Clock;
  // One engine per thread: transfers on several connections back off apart.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const int shift = std::clamp(repeat - 1, 0, 20);
  const auto ceiling = std::min<std::chrono::milliseconds>(kCap, kBase * (int64_t{1} << shift));
  std::uniform_int_distribution<int64_t> pick(0, ceiling.count());
  const Clock::time_point now = Clock::now();
  Clock::time_point until = now + std::chrono::milliseconds(pick(random));
  if (deadline < until) {
    until = deadline;
  }
  while (!Interrupted() && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kStep, until - Clock::now()));
  }
}

}  // namespace qrw::s3
