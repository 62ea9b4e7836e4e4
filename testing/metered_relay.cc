#include "testing/metered_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace qrw::testing {
namespace {

// A small buffer, so that pacing is smooth.
constexpr size_t kChunk = 16384;

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int to, const char* buf, ssize_t n) {
  for (ssize_t sent = 0; sent < n;) {
    ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    sent += w;
  }
  return true;
}

// Moves what the client has ready to the target; false once it has closed.
bool CarryForward(int from, int to) {
  char buf[kChunk];
  ssize_t n = ::read(from, buf, sizeof buf);
  return n > 0 && SendAll(to, buf, n);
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
    next_ = std::max(next_, now) + std::chrono::nanoseconds(bytes * 1000000000 / rate);
    until = next_;
  }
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
  return SendAll(to, buf, n);
}

void MeteredRelay::Serve(int client) {
  int target = ConnectLoopback(target_port_);
  if (target < 0) {
    return;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  for (;;) {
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
