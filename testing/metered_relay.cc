/*
 * Each client connection gets its own connection to the target, and one loop carries bytes both
 * ways until a side closes. The way to the target is neither counted nor paced. The way back goes
 * through CarryBack, which waits its turn in Pace, counts the bytes and then sends them. All
 * connections share next_, so the rate holds for their sum.
 */
#include "testing/metered_relay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "testing/loopback_socket.h"

namespace qrw::testing {
namespace {

// A small buffer, so that pacing is smooth.
constexpr size_t kChunk = 16384;

// Moves what the client has ready to the target; false once it has closed.
bool CarryForward(int from, int to) {
  char buf[kChunk];
  ssize_t n = ::read(from, buf, sizeof buf);
  return n > 0 && SendAll(to, std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

MeteredRelay::MeteredRelay(int target_port)
    : target_port_(target_port), listener_([this](int fd) { Serve(fd); }) {}

std::string MeteredRelay::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void MeteredRelay::SetRate(int64_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mu_);
  rate_.store(bytes_per_second);
  // Drops any wait still booked at the old rate.
  next_ = std::chrono::steady_clock::now();
}

// Waits until `bytes` more may go at the set rate.
void MeteredRelay::Pace(int64_t bytes) {
  const int64_t rate = rate_.load();
  if (rate <= 0) {
    return;
  }
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Books this chunk's time after those already booked. Taking the later of next_ and now keeps
    // idle time from being saved up for a burst. At 33554432 bytes a second, 16384 bytes take
    // 488281 ns.
    next_ = std::max(next_, now) + std::chrono::nanoseconds(bytes * 1000000000 / rate);
    until = next_;
  }
  // Sleeps without the lock, so other connections can book their turns meanwhile.
  std::this_thread::sleep_until(until);
}

bool MeteredRelay::CarryBack(int from, int to) {
  char buf[kChunk];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) {
    return false;
  }
  Pace(n);
  bytes_.fetch_add(n);
  return SendAll(to, std::string_view(buf, static_cast<size_t>(n)));
}

void MeteredRelay::Serve(int client) {
  int target = ConnectLoopback(target_port_);
  if (target < 0) {
    return;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  for (;;) {
    // A timeout leaves revents at zero, and the loop just polls again.
    if (::poll(fds, 2, 200) < 0) {
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !CarryForward(client, target)) {
      break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !CarryBack(target, client)) {
      break;
    }
  }
  ::close(target);
}

}  // namespace qrw::testing
