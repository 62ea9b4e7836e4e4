// A loopback TCP proxy of the resume benchmarks: it relays every connection
// to 127.0.0.1:UPSTREAM_PORT and resets it (a TCP RST towards the client,
// the upstream side closed) once it has carried RESET_BYTES bytes towards
// the client, as a flaky network or middlebox would; with RESET_BYTES 0 it
// never resets and only counts.
//
//   reset_proxy UPSTREAM_PORT RESET_BYTES
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections. On
// SIGUSR1 it prints "bytes_from_clients=M" and then "bytes_to_clients=N
// resets=R", each for the time since the last such lines, and starts
// counting afresh; SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::atomic<int64_t> bytes_to_clients{0};
std::atomic<int64_t> bytes_from_clients{0};
std::atomic<int64_t> resets{0};

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int ConnectUpstream(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Relays one connection until either side closes or the reset is due.
void Relay(int client, int upstream_port, int64_t reset_bytes) {
  int upstream = ConnectUpstream(upstream_port);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  std::vector<char> buf(256 * 1024);
  int64_t carried = 0;
  bool reset = false;
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0 || !SendAll(upstream, buf.data(), static_cast<size_t>(n))) {
        break;
      }
      bytes_from_clients += n;
    }
    if (fds[1].revents != 0) {
      size_t want = reset_bytes > 0 ? static_cast<size_t>(std::min<int64_t>(
                                          static_cast<int64_t>(buf.size()), reset_bytes - carried))
                                    : buf.size();
      ssize_t n = ::recv(upstream, buf.data(), want, 0);
      if (n <= 0 || !SendAll(client, buf.data(), static_cast<size_t>(n))) {
        break;
      }
      carried += n;
      bytes_to_clients += n;
      if (reset_bytes > 0 && carried >= reset_bytes) {
        reset = true;
        break;
      }
    }
  }
  if (reset) {
    linger hard{1, 0};  // close with a RST, not a FIN
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ++resets;
  }
  ::close(client);
  ::close(upstream);
}

void ReportOnSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  for (;;) {
    int signo = 0;
    sigwait(&set, &signo);
    if (signo != SIGUSR1) {
      std::_Exit(0);
    }
    std::printf("bytes_from_clients=%lld\n",
                static_cast<long long>(bytes_from_clients.exchange(0)));
    std::printf("bytes_to_clients=%lld resets=%lld\n",
                static_cast<long long>(bytes_to_clients.exchange(0)),
                static_cast<long long>(resets.exchange(0)));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: reset_proxy UPSTREAM_PORT RESET_BYTES\n");
    return 2;
  }
  const int upstream_port = std::atoi(argv[1]);
  const int64_t reset_bytes = std::atoll(argv[2]);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(ReportOnSignal).detach();

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("reset_proxy");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      std::thread(Relay, client, upstream_port, reset_bytes).detach();
    }
  }
}
