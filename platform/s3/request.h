// What the files of the S3 session share beyond its public interface: the
// session every handle of one Session shares, a request before it is
// signed, and its sending under the session's retry policy with the errors
// of refused replies. Not for use outside platform/s3.
#ifndef QRW_PLATFORM_S3_REQUEST_H_
#define QRW_PLATFORM_S3_REQUEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/s3/config.h"
#include "platform/s3/options.h"
#include "platform/s3/region.h"
#include "platform/s3/retry.h"
#include "platform/s3/signer.h"
#include "platform/s3/transport.h"

namespace qrw::s3::internal {

// The endpoint as requests use it and object URLs show it:
// scheme://host[:port][/path], "https" when no scheme is given, without a
// trailing "/" and without user information, which is never sent nor shown
// (requests are authenticated by their signatures alone).
std::string NormalizeEndpoint(std::string_view endpoint);

// What every handle of one Session shares: where and how to send, and the
// connection cache.
struct SessionState {
  explicit SessionState(Config c);

  // Version 4 requests on the default endpoint go to the host of the
  // bucket's region; all others to the endpoint's host.
  std::string HostFor(const std::string& region) const;

  Config config;
  std::string scheme;
  std::string host;       // host[:port]
  std::string base_path;  // "" or "/path"
  mutable BucketRegions regions;
  RetryPolicy policy;
  std::shared_ptr<Transport> transport;
};

// One request before it is signed.
struct Call {
  std::string method;
  std::string key;  // empty for a request on the bucket itself
  QueryList query;
  HeaderList headers;
  BodySource body;
  int64_t body_length = 0;
  std::function<bool()> rewind;
  bool after_interrupt = false;  // the abort of an upload an interrupt stopped
  // A 200 reply may carry an error in its body (a multipart completion, which
  // can fail after the service has sent the status); a transient one is
  // tried again like a refusal.
  bool error_in_ok_reply = false;
};

bool Succeeded(const Response& response);

// The error of a refused request: its status and S3 code, then the
// service's message ("503 SlowDown: Please reduce your request rate."). A
// reply without a code shows its status line's text instead of one; a HEAD
// reply has no body, so a missing object is named here. The error carries
// the status and code as values too (Error::http_status, Error::s3_code).
Error ReplyError(const Response& response, bool object_request);

// Signs and sends the call, repeating it after transient failures; the last
// reply, whatever its status. *attempts (when given) counts the attempts
// made.
Result<Response> Exchange(const SessionState& session, const std::string& bucket, const Call& call,
                          int* attempts = nullptr);

// As Exchange, and a reply outside 2xx becomes its error (see ReplyError);
// `object_request` says the call names an object.
Result<Response> Send(const SessionState& session, const std::string& bucket, const Call& call,
                      bool object_request, int* attempts = nullptr);

// A request without a body (`key` empty: on the bucket itself), sent as
// Send sends it.
Result<Response> SendQuery(const SessionState& session, const std::string& bucket,
                           const std::string& method, const std::string& key,
                           QueryList query);

// Judges a successful reply of an open: an error (of its kind) fails the
// attempt, and the policy decides on another.
using ReplyCheck = std::function<Error(const Response&)>;

// A GET whose body is streamed, repeated after failures that may pass until
// its reply's headers have come and pass `check`: `limit` GETs at most.
Result<std::unique_ptr<Transport::Stream>> Open(const SessionState& session, const std::string& bucket,
                                                const Call& call, int limit,
                                                const ReplyCheck& check = nullptr);

// Header values must not be able to end the header or start another.
Error CheckHeader(const std::string& name, const std::string& value);
// CheckHeader of each header, the first failure.
Error CheckHeaders(const HeaderList& headers);

// The headers of a put or a multipart start; the options' Content-MD5 only
// when `with_md5`.
Result<HeaderList> ObjectHeaders(const std::string& content_type, const std::string& acl,
                                 const Options& options, bool with_md5);

// An object key must name one object of the bucket. Keys with "." or ".."
// segments are refused: services and proxies that resolve them in the
// request path would act on another object, or on another bucket.
Error CheckKey(const std::string& key);

}  // namespace qrw::s3::internal

#endif  // QRW_PLATFORM_S3_REQUEST_H_
