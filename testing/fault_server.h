// A tiny HTTP/1.1 server on 127.0.0.1 whose replies a test scripts, for what a
// well-behaved S3 peer cannot show: a 500 on the Nth request, a body cut
// short, a reply without a length, a stall, a trickle of a byte a second, a
// peer that never answers, a
// dropped connection, a successful abort, raw bytes of a broken reply. It
// counts the connections it accepts, so that connection reuse can be checked.
//
//   FaultServer server([](const FaultRequest& r) {
//     if (r.number == 3) return FaultReply{500, {}, "<Error><Message>boom</Message></Error>"};
//     return FaultReply{200, {}, ""};
//   });
//   ... point the client at server.endpoint() ...
//
// The handler runs on the server's threads, one call at a time.
#ifndef QRW_TESTING_FAULT_SERVER_H_
#define QRW_TESTING_FAULT_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/loopback_listener.h"

namespace qrw::testing {

struct FaultRequest {
  int number = 0;           // 1 for the first request the server has seen
  std::string method;       // "GET", "PUT", ...
  std::string path;         // without the query, still URI-encoded
  std::string query;        // after "?", or ""
  std::map<std::string, std::string> headers;  // lower-case names
  int64_t body_size = 0;    // bytes of request body received
  std::string body;         // its first MiB
};

struct FaultReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length to announce; -1 announces body.size(). A larger value
  // sends the body and then closes the connection: a body cut short.
  int64_t announced_length = -1;
  // Close the connection without any reply.
  bool drop = false;
  // Announce no Content-Length: send the body and close the connection, so
  // that the body's end is the connection's end.
  bool no_length = false;
  // Send the headers and this many bytes of the body, then stall: keep the
  // connection open and send nothing more. -1: no stall.
  int64_t stall_after = -1;
  // Read the request and never answer (the connection stays open).
  bool never_answer = false;
  // Send the reply one byte a second, from its status line on
  // (trickle_headers) or after its headers (trickle_body), until the
  // client gives up.
  bool trickle_headers = false;
  bool trickle_body = false;
  // When not empty, sent exactly as it is in place of the reply.
  std::string raw = "";
};

// The reply of a GET of an object whose content and ETag (with its quotes)
// are given, honouring "Range: bytes=N-" and "bytes=N-M" (206 with Content-Range) and
// "If-Match" (412 when it names another ETag), as S3 does.
FaultReply ObjectReply(const FaultRequest& request, const std::string& content,
                       const std::string& etag);

class FaultServer {
 public:
  using Handler = std::function<FaultReply(const FaultRequest&)>;

  explicit FaultServer(Handler handler);
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string endpoint() const;
  int connections() const { return listener_.connections(); }
  int requests() const;
  // Every request seen so far, in order.
  std::vector<FaultRequest> log() const;

 private:
  void Serve(int fd);
  // Reads one request from the connection and answers it; false when the
  // connection is to be closed.
  bool ServeOne(int fd, std::string& buffer);
  // Sends the reply; false when the connection is to be closed.
  bool Answer(int fd, const FaultRequest& request, const FaultReply& reply);

  Handler handler_;
  mutable std::mutex mu_;  // guards log_ and serializes handler_
  std::vector<FaultRequest> log_;
  LoopbackListener listener_;  // last: its threads stop before the rest goes
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_FAULT_SERVER_H_
