// HTTP exchanges of the S3 client on libcurl.
//
// Every request gets a fresh curl easy handle, and all of them share one
// connection cache (a curl share), so that a run of requests to one endpoint
// uses one connection and one TLS handshake. (A reused easy handle carries
// state from its last reply into the next one: libcurl 7.88 reads freed
// memory when a reply after another starts with a folded header line.) TLS
// peers are always verified.
//
// No request waits for ever: a connection must be made within the connect
// time-out, and a transfer that moves fewer than 1,024 bytes (reply headers
// and bodies, sent and received, together) in one read time-out is stalled
// and fails; a peer that trickles a byte a second is no better than a
// silent one. A request also stops within about a second of an interrupt
// (see platform/interrupt.h), unless it is one that cleans up after the
// interrupt.
//
// With a bandwidth cap (platform/s3/bandwidth.h), every body moves in
// slices that each wait their turn at the shared bucket first (a request
// body's slice before it is sent, a reply's after it came). The waits
// still stop at an interrupt, and count for nothing on the stall clock: a
// capped transfer is slow by choice, not stalled.
//
// Failures carry their kind (platform/error.h): a connection not made, cut
// or stalled, a time-out and a body cut short are kTransient; certificate,
// TLS, URL and protocol failures kTls; an interrupt (or the stop of a job
// on several connections) kInterrupted; a failure of the request's own body
// source keeps its own kind, never a retryable one. Nothing is repeated
// here: the caller's retry policy decides.
//
// Two forms of request:
//   - Perform: the reply's body is small (XML) and is returned whole.
//   - Open: the reply's body is an object's content; it is handed out as a
//     pull stream (io::Reader) that holds at most one network buffer.
// A request body is always pulled from a callback, so an upload of any size
// holds only curl's upload buffer.
//
// A Transport is used by one thread at a time; transfers on several threads
// each take a Transport of their own (and so a connection of their own).
#ifndef QRW_PLATFORM_S3_TRANSPORT_H_
#define QRW_PLATFORM_S3_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/s3/bandwidth.h"
#include "platform/s3/signer.h"

namespace qrw::s3 {

// The causes (Error::cause) of the transport's failures that a user can do
// something about: a peer certificate that no trusted authority signed, a
// TLS handshake that failed (a plain HTTP peer on an https:// endpoint
// fails so), and a connection closed without a reply (a TLS peer on an
// http:// endpoint may do so).
inline constexpr char kCauseUntrustedCertificate[] = "untrusted certificate";
inline constexpr char kCauseTlsHandshake[] = "TLS handshake failed";
inline constexpr char kCauseEmptyReply[] = "empty reply";

// A reply's status and headers. Header names are in canonical form: the first
// letter and every letter after "-" upper case, the rest lower case
// ("X-Amz-Meta-Md5", "Etag", "Content-Length").
struct Response {
  int status = 0;
  std::string status_line;  // "HTTP/1.1 404 Not Found"
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;  // Perform only; for Open, only an error reply's body

  // The first value of the header, or "".
  std::string Header(const std::string& canonical_name) const;
  // Content-Length as a number; -1 without one.
  int64_t ContentLength() const;
};

// "x-amz-meta-md5" -> "X-Amz-Meta-Md5".
std::string CanonicalHeaderKey(std::string_view name);

// Fills up to `size` bytes of the request body; 0 only at its end.
using BodySource = std::function<Result<size_t>(char* buf, size_t size)>;

struct TransportOptions {
  // Seconds; 0 for none.
  int connect_timeout_seconds = 60;
  int read_timeout_seconds = 60;
  // When set and true, requests stop as at an interrupt (within about a
  // second): the other transfers of a job on several connections end once
  // one of them has failed.
  std::shared_ptr<const std::atomic<bool>> stop = nullptr;
  // The cap that the bodies of all requests sharing it keep to together;
  // nullptr for none.
  std::shared_ptr<Bandwidth> bandwidth = nullptr;
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;
  HeaderList headers;
  BodySource body;          // PUT and POST only
  int64_t body_length = 0;  // sent as Content-Length
  // Moves the body back to its start when the connection must be retried;
  // without it such a retry fails.
  std::function<bool()> rewind;
  std::string ca_bundle = {};  // PEM file of the CAs to trust; "" for the system's
  // Runs to its end after an interrupt (the abort of an upload in progress).
  bool after_interrupt = false;
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and returns the reply with its (small) body. Transport
  // failures are errors of their kind; any HTTP status is a reply.
  Result<Response> Perform(const HttpRequest& request);

  // A reply whose body is read as a stream.
  class Stream : public io::Reader {
   public:
    ~Stream() override = default;
    // The reply's status and headers; for a status of 300 and up, its body.
    // A failed Read gives an error of its kind.
    virtual const Response& response() const = 0;
  };

  // Sends the request and waits for the reply's headers. An error reply's
  // body is read whole into response().body. `self` must own this Transport;
  // the stream keeps it alive.
  static Result<std::unique_ptr<Stream>> Open(std::shared_ptr<Transport> self,
                                              const HttpRequest& request);

 private:
  friend class StreamImpl;

  void* share_;  // CURLSH*
  TransportOptions options_;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_TRANSPORT_H_
