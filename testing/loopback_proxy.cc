/*
 * Each connection carries one request: its head is read, its request line recorded, and the target
 * then decides between a tunnel, a forwarded request and a 403. For the first two, the bytes
 * already read past the head go to the origin before Relay takes over. Serve runs on one thread
 * per connection and shares just requests_, under mu_. It closes the origin socket itself and
 * leaves the client's to the listener.
 */
#include "testing/loopback_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "testing/loopback_socket.h"

namespace qrw::testing {
namespace {

// Reads until the end of the request head; what came after it stays in
// `rest`. False when the connection ends first.
bool ReadHead(int fd, std::string* head, std::string* rest) {
  std::string data;
  char buf[4096];
  for (;;) {
    // The search covers all the data again after each read, so an end mark split between two reads
    // is still found.
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = data.substr(0, end + 4);
      *rest = data.substr(end + 4);
      return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The size is checked before the append, so a head may pass 1 MiB by up to one buffer before
    // it is given up.
    if (n <= 0 || data.size() > (1 << 20)) {
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

// Carries bytes both ways until either side closes.
void Relay(int a, int b) {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Ten seconds without a byte from either side also end the relay.
    if (::poll(fds, 2, 10000) <= 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // A failed or empty read is caught first, so the cast does not see a negative count. The end
      // of one side ends both directions.
      if (n <= 0 || !SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
        return;
      }
    }
  }
}

// The head with its request line replaced and its connection headers
// replaced by "Connection: close".
std::string Rewritten(const std::string& head, const std::string& request_line) {
  std::string out = request_line + "\r\n";
  // Starts after the old request line. The head from ReadHead ends in an empty line, which stops
  // the loop, so both searches for a line end succeed.
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      break;
    }
    std::string lower;
    // Header names are compared in lower case, since HTTP ignores their case.
    for (char c : line.substr(0, line.find(':'))) lower += static_cast<char>(std::tolower(c));
    if (lower != "connection" && lower != "proxy-connection") {
      out += line + "\r\n";
    }
  }
  return out + "Connection: close\r\n\r\n";
}

}  // namespace

LoopbackProxy::LoopbackProxy() : listener_([this](int fd) { Serve(fd); }) {}

std::string LoopbackProxy::url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

std::vector<std::string> LoopbackProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void LoopbackProxy::Serve(int client) {
  std::string head;
  std::string rest;
  if (ReadHead(client, &head, &rest)) {
    std::string request_line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request_line);
    }
    // "METHOD TARGET VERSION"
    size_t sp1 = request_line.find(' ');
    // The target is what lies between the first and the last space.
    size_t sp2 = request_line.rfind(' ');
    std::string method = request_line.substr(0, sp1);
    std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = request_line.substr(sp2 + 1);
    const std::string kLoopback = "127.0.0.1:";
    if (method == "CONNECT") {
      if (target.rfind(kLoopback, 0) == 0) {
        int origin = ConnectLoopback(std::atoi(target.c_str() + kLoopback.size()));
        // The 200 is sent once the origin is connected. If that fails, the client gets no reply
        // and sees its connection close.
        if (origin >= 0 && SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
            SendAll(origin, rest)) {
          Relay(client, origin);
        }
        if (origin >= 0) ::close(origin);
      } else {
        SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
    } else if (target.rfind("http://" + kLoopback, 0) == 0) {
      std::string authority = target.substr(7, target.find('/', 7) - 7);
      std::string path = target.substr(7 + authority.size());
      int origin = ConnectLoopback(std::atoi(authority.c_str() + kLoopback.size()));
      if (origin >= 0 &&
          SendAll(origin, Rewritten(head, method + " " + (path.empty() ? "/" : path) + " " + version)) &&
          SendAll(origin, rest)) {
        Relay(client, origin);
      }
      if (origin >= 0) ::close(origin);
    } else {
      SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }
}

}  // namespace qrw::testing
