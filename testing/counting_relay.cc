/*
 * Joins each accepted connection to a fresh one to the target port and copies bytes between the
 * two. Serve polls both sockets, Carry moves one read at a time, and the first end of stream or
 * error on either side ends the pair in both directions.
 */
#include "testing/counting_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qrw::testing {
namespace {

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

// Moves what one side has ready to the other; false once it has closed.
bool Carry(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) {
    return false;
  }
  for (ssize_t sent = 0; sent < n;) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE, which would by default end the test
    // process.
    ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    sent += w;
  }
  return true;
}

}  // namespace

CountingRelay::CountingRelay(int target_port)
    : target_port_(target_port), listener_([this](int fd) { Serve(fd); }) {}

void CountingRelay::Serve(int client) {
  int target = ConnectLoopback(target_port_);
  if (target < 0) {
    return;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, 200) < 0) {
      break;
    }
    // A hang-up or error is also passed to Carry, whose read takes what is left and then reports
    // the end.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Carry(client, target)) {
      break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Carry(target, client)) {
      break;
    }
  }
  ::close(target);
}

}  // namespace qrw::testing
