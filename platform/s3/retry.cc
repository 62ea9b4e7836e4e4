/*
 * Decides whether a failed request gets another attempt, and sleeps through the time between the
 * two. Again tests the error kind, the count, the interrupt and the deadline, lets BackOff sleep,
 * then tests interrupt and deadline once more before it counts the new attempt. RetryAfter turns a
 * reply's header into the least wait that can be passed to Again.
 */
#include "platform/s3/retry.h"

#include <time.h>  // timegm

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <locale>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/interrupt.h"
#include "platform/s3/xml.h"

namespace qrw::s3 {
namespace {

constexpr std::chrono::milliseconds kBase{100};
constexpr std::chrono::milliseconds kCap = kBackOffCeiling;
// Waits are slept in steps this long, so that an interrupt ends them.
constexpr std::chrono::milliseconds kStep{50};

// A Retry-After of whole seconds, or nothing when the text is not one. A
// number too long to read is longer than any wait.
std::optional<int64_t> DelaySeconds(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // Up to 12 digits fit int64_t, so stoll cannot throw here. Longer text counts as INT64_MAX,
  // which RetryAfter cuts to the ceiling.
  return text.size() > 12 ? INT64_MAX : std::stoll(text);
}

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), or nothing.
std::optional<std::chrono::system_clock::time_point> HttpDate(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) {
    return std::nullopt;
  }
  in >> std::ws;
  // Blanks may follow the date, but other text makes the whole value invalid.
  if (!in.eof()) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

std::string ErrorCode(const Response& response) {
  std::optional<ErrorReply> error = ParseErrorReply(response.body);
  return error ? error->code : "";
}

std::chrono::milliseconds RetryAfter(const Response& response,
                                     std::chrono::system_clock::time_point now) {
  const std::string text = response.Header("Retry-After");
  std::chrono::milliseconds wait{0};
  if (std::optional<int64_t> seconds = DelaySeconds(text)) {
    // The limit is applied in seconds, before the conversion: INT64_MAX seconds would overflow as
    // milliseconds. "3600" becomes min(3600, 20), so 20 s.
    wait = std::chrono::seconds(std::min<int64_t>(*seconds, kCap.count() / 1000));
  } else if (std::optional<std::chrono::system_clock::time_point> at = HttpDate(text)) {
    if (*at > now) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::system_clock::duration>(*at - now, kCap));
    }
  }
  return std::min(wait, kCap);
}

bool RetryPolicy::Operation::Again(ErrorKind kind, std::chrono::milliseconds at_least) {
  if (!Retryable(kind) || attempts_ >= limit_ || Interrupted() ||
      Clock::now() >= deadline_) {
    return false;
  }
  BackOff(attempts_, deadline_, at_least);
  // BackOff also returns early, at an interrupt or the deadline; no attempt may start then, and
  // attempts_ stays as it was.
  if (Interrupted() || Clock::now() >= deadline_) {
    return false;
  }
  ++attempts_;
  return true;
}

void BackOff(int repeat, RetryPolicy::Clock::time_point deadline,
             std::chrono::milliseconds at_least) {
  using Clock = RetryPolicy::Clock;
  // One engine per thread: transfers on several connections back off apart.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Repeat 1 draws from 0 to 100 ms, repeat 4 up to 800 ms; repeat 9 would reach 25600 ms and is
  // held at 20000. The clamp keeps the shift and the product in range for large counts.
  const int shift = std::clamp(repeat - 1, 0, 20);
  const auto ceiling = std::min<std::chrono::milliseconds>(kCap, kBase * (int64_t{1} << shift));
  std::uniform_int_distribution<int64_t> pick(0, ceiling.count());
  const Clock::time_point now = Clock::now();
  // The larger of the two waits counts, not their sum: a draw of 40 ms with at_least 3 s waits 3
  // s.
  Clock::time_point until =
      now + std::max(std::chrono::milliseconds(pick(random)), std::min(at_least, kCap));
  if (deadline < until) {
    until = deadline;
  }
  while (!Interrupted() && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kStep, until - Clock::now()));
  }
}

}  // namespace qrw::s3
