#include "platform/s3/retry.h"

#include <algorithm>
#include <chrono>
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

bool TransientReply(const Response& response) {
  switch (response.status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      break;
  }
  std::string code = ErrorCode(response);
  return code == "RequestTimeout" || code == "SlowDown" || code == "InternalError";
}

void BackOff(int repeat) {
  // One engine per thread: transfers on several connections back off apart.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const int shift = std::min(repeat - 1, 20);
  const auto ceiling = std::min<std::chrono::milliseconds>(kCap, kBase * (int64_t{1} << shift));
  std::uniform_int_distribution<int64_t> pick(0, ceiling.count());
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(random));
  while (!Interrupted() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kStep, until - std::chrono::steady_clock::now()));
  }
}

}  // namespace qrw::s3
