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

#include <mutex>
#include <string>
#include <vector>

#include "testing/loopback_listener.h"

namespace qrw::testing {

class LoopbackProxy {
 public:
  LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The request lines carried or refused so far, in order.
  std::vector<std::string> requests() const;

 private:
  void Serve(int client);

  mutable std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  LoopbackListener listener_;  // last: its threads stop before the rest goes
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_LOOPBACK_PROXY_H_
