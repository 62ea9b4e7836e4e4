// A tiny HTTP proxy on 127.0.0.1 for the tests that show the S3 client goes
// through the proxy the environment names (libcurl reads http_proxy,
// HTTPS_PROXY, ALL_PROXY and NO_PROXY itself). It records the request line
// of every request it is asked to carry:
//
//   - "GET http://127.0.0.1:PORT/path HTTP/1.1" (a plain HTTP request) is
//     sent on to that loopback peer, with "Connection: close", and its reply
//     carried back;
//   - "CONNECT host:443 HTTP/1.1" (the tunnel of an HTTPS request) is
//     refused with a 403 unless the host is 127.0.0.1, so a test can see
//     where a request was going without leaving the machine.
#ifndef QRW_TESTING_LOOPBACK_PROXY_H_
#define QRW_TESTING_LOOPBACK_PROXY_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrw::testing {

class LoopbackProxy {
 public:
  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The request lines carried or refused so far, in order.
  std::vector<std::string> requests() const;

 private:
  void AcceptLoop();
  void Serve(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_LOOPBACK_PROXY_H_
