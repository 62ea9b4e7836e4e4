// A session with an S3 REST service: the handle that holds the endpoint,
// credentials and connections (made from a Config, config.h), and the
// bucket handles taken from it with their object operations. What they
// take and give has headers of its own: listing.h (a listing's page),
// options.h (a put's options), object_body.h (an object's body as a
// stream), parts.h and multipart.h (multipart uploads). A bucket's
// operations that start or find a multipart upload, or open a body, are
// implemented beside those types (multipart.cc, multipart_upload.cc,
// object_body.cc); their callers include multipart.h or object_body.h.
//
// Requests are path-style (the bucket is the first path segment) against the
// endpoint in use: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else
// https://s3.amazonaws.com, so that any S3-compatible service can stand in.
// They are signed with Signature Version 4 for the configured region (see
// region.h: a bucket found to live in another region is signed for its own
// from then on, and on the default endpoint reached at its region's host),
// or with the region-free Version 2 when QRW_S3_SIGNATURE_VERSION=2.
// Certificate authorities: the system's, or a bundle file (trust.h).
//
// A Session and every handle taken from it share one connection cache: a run
// of requests to one endpoint reuses one connection. Handles are cheap values;
// they stay usable as long as any of them lives. Nothing is thread-safe: work
// on another thread takes a handle of its own (Bucket::Detached), which
// shares nothing with the others.
//
// Errors carry their kind (platform/error.h). A refused request gives its
// status and S3 code, then the service's <Message> ("503 SlowDown: Please
// reduce your request rate."; "403 AccessDenied" without a message; the
// status line's text without a code); a redirect that names no region adds
// where it pointed. A missing object's error is of kind kNotFound, for GET
// and HEAD alike, and its text contains "key does not exist". Credentials
// never appear in an error. A body shorter than its Content-Length, or a
// connection that closes early, is an error.
//
// An unfinished multipart upload can be found again (Bucket::ListUploads)
// and continued in another run: the parts it holds are checked against the
// local file (MatchStoredParts) and only the others are sent
// (Multi::PutMissing).
//
// One retry policy on the session (retry.h) decides every repeat: a request
// is tried at most Config::max_attempts times in all (AWS_MAX_ATTEMPTS,
// default 3) for all its failures together, and only after failures of a
// retryable kind; opening an object's body makes at most kOpenAttempts GETs
// instead. A put reads its file again from where it began, a part its
// range. An object's body that is cut short continues where it stopped
// (see ObjectReader), each continuation one GET; its cuts and stalls count
// together against max_attempts until a continuation has brought
// RetryPolicy::kProgressBytes. A reply's Retry-After sets the least wait
// before the next attempt. Every request has a
// connect time-out and a stall rule (transport.h).
#ifndef QRW_PLATFORM_S3_SESSION_H_
#define QRW_PLATFORM_S3_SESSION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/s3/config.h"
#include "platform/s3/etag.h"
#include "platform/s3/listing.h"
#include "platform/s3/options.h"
#include "platform/s3/parts.h"
#include "platform/s3/signer.h"
#include "platform/s3/transport.h"

namespace qrw::s3 {

// AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else the global endpoint;
// without a trailing "/".
std::string EndpointFromEnvironment();
// kV2 when QRW_S3_SIGNATURE_VERSION is "2", else kV4.
SignatureVersion SignatureVersionFromEnvironment();

// QRW_S3_CONNECT_TIMEOUT and QRW_S3_READ_TIMEOUT in whole seconds (0 for
// none); 60 each when unset or not a number of 0 or more. With them the
// cap of QRW_S3_MAX_BANDWIDTH (see bandwidth.h), one for all the requests
// of the Session that takes these options.
TransportOptions TimeoutsFromEnvironment();
// AWS_MAX_ATTEMPTS; 3 when unset or not a number of 1 or more.
int MaxAttemptsFromEnvironment();
// QRW_S3_MAX_CONCURRENCY: the most connections a run uses at once (see
// connection_budget.h);
// 16 when unset or not a number from 1 to 64.
int MaxConcurrencyFromEnvironment();

namespace internal {
struct SessionState;
}

// What one put stored: the reply's ETag (with its double quotes, "" when
// it gave none) and the MD5 of the bytes sent, in hex.
struct Stored {
  std::string etag;
  std::string md5;
};

class Bucket;
class Multi;         // multipart.h
class ObjectReader;  // object_body.h

class Session {
 public:
  // Endpoint, signature version and CA bundle from the environment. Never
  // fails and sends nothing.
  Session(const std::string& access_key, const std::string& secret_key,
          const std::string& region, const std::string& session_token = "");
  explicit Session(Config config);

  // A handle for the bucket; the name is used as it is.
  Bucket GetBucket(const std::string& name) const;
  const std::string& endpoint() const;

  // A session for another thread: the same service and settings (the
  // bandwidth cap among them, which it shares), its own connection, and
  // the regions learnt so far; its requests stop, as at an interrupt, once
  // *stop is true (when given). Made on the thread that owns this one.
  Session Detached(std::shared_ptr<const std::atomic<bool>> stop = nullptr) const;

 private:
  explicit Session(std::shared_ptr<internal::SessionState> state) : session_(std::move(state)) {}

  std::shared_ptr<internal::SessionState> session_;
};

class Bucket {
 public:
  const std::string& name() const { return name_; }

  // One page of the listing (prefix, delimiter, marker and max-keys are sent
  // when not empty, max_keys always), asked for with encoding-type=url and
  // its names decoded (see ParseListReply).
  Result<ListResp> List(const std::string& prefix, const std::string& delimiter,
                        const std::string& marker, int64_t max_keys) const;

  // An open stream of the object's body; closed by destroying it. Reads fail
  // (and keep failing) when the body ends short. `headers` are sent (and
  // signed) with the GET and with every continuation of its body.
  //
  // Opening makes at most kOpenAttempts GETs in all, whatever
  // AWS_MAX_ATTEMPTS says, with the retry policy's back-off between them:
  // callers do not repeat an open themselves.
  Result<std::unique_ptr<io::Reader>> GetReader(const std::string& key) const;
  Result<std::unique_ptr<ObjectReader>> GetObject(const std::string& key,
                                                  const HeaderList& headers = {}) const;
  // The `length` bytes from `offset` of the object's version whose ETag is
  // `etag` (sent as If-Match): a reply for another version (412), one with
  // another ETag, or one that is not exactly that range, is an error.
  // Opened and continued like GetObject's body.
  Result<std::unique_ptr<ObjectReader>> GetRange(const std::string& key, int64_t offset,
                                                 int64_t length, const std::string& etag,
                                                 const HeaderList& headers = {}) const;

  // Stores `length` bytes from `reader` in one request, with the
  // Content-MD5 of the options, else (a local file) with one taken in a
  // pass over its bytes just before they are sent; a stream that is no
  // file goes without. The reply's ETag, when it is a plain MD5, must be
  // that of the bytes sent, or the object is removed and the put fails.
  // *stored (when given) is what a put that succeeded stored.
  Error PutReader(const std::string& key, io::Reader& reader, int64_t length,
                  const std::string& content_type, const std::string& acl,
                  const Options& options, Stored* stored = nullptr) const;

  // Starts a multipart upload.
  Result<Multi> InitMulti(const std::string& key, const std::string& content_type,
                          const std::string& acl, const Options& options) const;
  // Every unfinished multipart upload of exactly this key, in listing order
  // (ListMultipartUploads with the key as prefix, every page; uploads of
  // longer keys that begin with it are left out). A listing that does not
  // move on (a truncated page without uploads, markers that go back or come
  // again, an upload listed twice) or runs past kMaxUploadPages pages ends
  // with an error.
  Result<std::vector<Upload>> ListUploads(const std::string& key) const;
  // A handle of an unfinished multipart upload of this bucket, to continue
  // or abort it. Sends nothing.
  Multi ContinueMulti(const Upload& upload) const;

  // HEAD of the object with the given extra request headers.
  Result<Response> Head(const std::string& key, const HeaderList& headers = {}) const;
  // HEAD of one part of an object stored by multipart upload
  // ("?partNumber=N"): the reply whatever its status (a service without
  // parts may refuse it, or answer for the whole object); an error only
  // when no reply came.
  Result<Response> HeadPart(const std::string& key, int part_number) const;
  // True when HEAD succeeds; false when the object is missing or forbidden.
  Result<bool> Exists(const std::string& key) const;
  Error Del(const std::string& key) const;
  // DELETE of the object while its ETag is still `etag` (If-Match, with its
  // quotes): a 412 reply, another version stored, is an error of kind
  // kMismatch. A service that ignores If-Match on a DELETE deletes whatever
  // it holds, and one that refuses it as not implemented (501) gets the
  // DELETE again without it, so callers check the object just before.
  Error DelIfMatch(const std::string& key, const std::string& etag) const;

  // Creates the bucket (test fixtures).
  Error PutBucket() const;

  // A handle of the same bucket for another thread: a session of its own,
  // with its own connection, that starts from the regions learnt so far.
  // Its requests stop, as at an interrupt, once *stop is true. Made on the
  // thread that owns this handle.
  Bucket Detached(std::shared_ptr<const std::atomic<bool>> stop) const;

 private:
  friend class Session;
  friend class Multi;
  Bucket(std::shared_ptr<internal::SessionState> session, std::string name)
      : session_(std::move(session)), name_(std::move(name)) {}

  std::shared_ptr<internal::SessionState> session_;
  std::string name_;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_SESSION_H_
