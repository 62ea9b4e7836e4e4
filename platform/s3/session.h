// A session with an S3 REST service: the handle that holds the endpoint,
// credentials and connections, the bucket handles taken from it with their
// object operations, and multipart uploads.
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
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/s3/signer.h"
#include "platform/s3/transport.h"

namespace qrw::s3 {

inline constexpr char kDefaultEndpoint[] = "https://s3.amazonaws.com";
// The most GETs that opening one object's body (or range) makes.
inline constexpr int kOpenAttempts = 5;

enum class SignatureVersion { kV2, kV4 };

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
// QRW_S3_MAX_CONCURRENCY: the most connections one transfer uses at once;
// 16 when unset or not a number from 1 to 64.
int MaxConcurrencyFromEnvironment();

// Whether the object a reply describes is encrypted with a KMS key or a
// customer's key: its ETag is then made of no MD5 of the content.
bool EncryptedWithKey(const Response& reply);

// An ETag without its double quotes: listings and replies of some services
// give it bare, others quoted, and both name the same version.
std::string BareEtag(const std::string& etag);
// The ETag in the quoted form that If-Match needs.
std::string QuotedEtag(const std::string& etag);

struct Config {
  std::string endpoint = kDefaultEndpoint;  // scheme://host[:port][/path]
  std::string region = "us-east-1";
  Credentials credentials;
  SignatureVersion signature = SignatureVersion::kV4;
  std::string ca_bundle = {};  // PEM file of trusted CAs; "" for the system's
  TransportOptions timeouts = {};  // of every request
  // Attempts of one request, for all its failures together (see retry.h).
  int max_attempts = 3;
  // The time one request with its repeats may take before no further
  // attempt starts (see retry.h).
  std::chrono::seconds retry_budget = std::chrono::seconds(30 * 60);
};

struct Owner {
  std::string id;
  std::string display_name;
};

// One entry of a listing, as the service lists it.
struct Key {
  std::string key;
  std::string last_modified;
  int64_t size = 0;
  std::string etag;  // with its double quotes
  std::string storage_class;
  Owner owner;
};

// One page of a listing.
struct ListResp {
  std::vector<Key> contents;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::string next_marker;  // when the service gives one
};

// Optional settings of a put or a multipart start.
struct Options {
  std::string content_md5;                                 // "Content-MD5" when not empty
  std::map<std::string, std::vector<std::string>> meta;   // "x-amz-meta-" + key: values
  // A put's check just before the last bytes of its body go: its error
  // stops the request short, so that the service stores nothing.
  std::function<Error()> before_end = nullptr;
};

struct Part {
  int number = 0;
  std::string etag;
  int64_t size = 0;
  std::string md5 = {};  // of the bytes sent, in hex
};

// What one put stored: the reply's ETag (with its double quotes, "" when
// it gave none) and the MD5 of the bytes sent, in hex.
struct Stored {
  std::string etag;
  std::string md5;
};

// An unfinished multipart upload, as the service lists it.
struct Upload {
  std::string key;
  std::string upload_id;
  std::string initiated;  // the service's timestamp (ISO 8601, UTC)
};

// The number of parts of `part_size` bytes (the last one shorter) that a
// file of `size` bytes is sent in: an empty file is one empty part.
int64_t PartCount(int64_t size, int64_t part_size);

// S3's bounds: the most parts of one multipart upload, and the largest
// object (5 TiB).
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int64_t kMaxObjectSize = int64_t{5} << 40;
// The most pages a listing of one key's unfinished uploads may take.
inline constexpr int kMaxUploadPages = 100;

// The part size a file of `size` bytes is sent in when `wanted` is asked
// for: `wanted` when the file fits in kMaxParts parts of it, else the
// smallest whole number of MiB that does. The same file always gets the
// same layout, so an upload continued in another run finds its parts.
int64_t FittingPartSize(int64_t size, int64_t wanted);

// Of the parts an unfinished upload holds (Multi::ListParts), those that
// hold this file's bytes: each must have the size that its number has in
// the file's layout in parts of `part_size` bytes, and an ETag that is the
// MD5 of the same bytes of the file, read here (up to `concurrency` parts at
// once) and never sent. The matching parts come back in order with their
// MD5s; the first that does not match (a number past the layout, another
// size or another ETag) is an error of kind kMismatch that names it. An
// upload whose part ETags are no MD5s (a bucket encrypted with a KMS key)
// never matches. An interrupt stops the check with its error.
Result<std::vector<Part>> MatchStoredParts(const io::File& file, int64_t part_size,
                                           const std::vector<Part>& stored,
                                           int concurrency = MaxConcurrencyFromEnvironment());

// The ETag a multipart upload of these parts makes (with its quotes): the
// MD5 of the parts' binary MD5s, "-", the number of parts.
std::string MultipartUploadEtag(const std::vector<Part>& parts);

namespace internal {
struct SessionState;
}

class Bucket;
class Multi;

// An object's body as a stream; closed by destroying it. Reads fail (and
// keep failing) when the body cannot be had whole.
class ObjectReader : public io::Reader {
 public:
  ~ObjectReader() override = default;
  // The object's size as the reply gives it (the Content-Length of a whole
  // body), or -1 when the reply gives none.
  virtual int64_t size() const = 0;
  // The size to expect when the reply gave none (learnt elsewhere): a body
  // that ends before it is taken as cut short.
  virtual void ExpectSize(int64_t size) = 0;
  // How often the body was continued after being cut short.
  virtual int resumes() const = 0;
  // The ETag of the first reply (with its quotes), or "".
  virtual const std::string& etag() const = 0;
  // The first reply's status and headers (its body is the stream itself).
  virtual const Response& response() const = 0;
};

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

 private:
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

// A multipart upload in progress.
class Multi {
 public:
  const std::string& key() const { return key_; }
  const std::string& upload_id() const { return upload_id_; }

  // Sends the whole file as parts of `part_size` bytes (the last one
  // shorter), up to `concurrency` at once, each on a connection of its own,
  // read straight from its offset and repeated on its own after a transient
  // failure. Every part carries its Content-MD5, taken in a pass over its
  // bytes made while the part before it on the same connection is sent.
  // The first failure stops the others (within about a second) and is
  // returned. The parts come back in order. A layout of more than
  // kMaxParts parts is refused before anything is sent.
  Result<std::vector<Part>> PutAll(const io::File& file, int64_t part_size,
                                   int concurrency = MaxConcurrencyFromEnvironment()) const;
  // As PutAll, for the parts whose numbers `*parts` lacks (those of an
  // earlier run that the service holds, see MatchStoredParts). On return
  // *parts holds every part stored, in order: all of them after success,
  // and after a failure those stored before and those sent until it.
  // `after_part` (when given) runs after each part is stored, on the
  // thread that sent it: its error stops the upload as a failed part does.
  Error PutMissing(const io::File& file, int64_t part_size, std::vector<Part>* parts,
                   int concurrency = MaxConcurrencyFromEnvironment(),
                   const std::function<Error()>& after_part = nullptr) const;
  // The parts the service holds of this upload (ListParts, every page), in
  // its order, each with its number, ETag and size. Each page must move the
  // listing on (parts numbered past the marker, in order, and a next
  // marker past them), or the listing ends with an error. A reply that
  // names another upload or key, or a part numbered past `most`, is an
  // error of kind kMismatch: those parts cannot continue this file.
  Result<std::vector<Part>> ListParts(int64_t most = kMaxParts) const;
  // Completes the upload; *etag (when given) is the ETag the reply gives,
  // or "" when the reply of an attempt that completed it was lost (a
  // repeat then finds the upload gone, which passes: the caller proves the
  // object by a HEAD).
  Error Complete(const std::vector<Part>& parts, std::string* etag = nullptr) const;
  Error Abort() const;

 private:
  friend class Bucket;
  Multi(Bucket bucket, std::string key, std::string upload_id)
      : bucket_(std::move(bucket)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

  // Sends one part from the file through `bucket` (this upload's or a
  // detached handle of it), with the MD5 of its bytes.
  Result<Part> PutPart(const Bucket& bucket, const io::File& file, int number, int64_t offset,
                       int64_t length, const std::vector<uint8_t>& md5) const;
  // Runs `work` on `workers` threads, each with a detached handle that
  // stops once *stop is true; on this thread when there is one.
  void RunWorkers(int workers, const std::shared_ptr<std::atomic<bool>>& stop,
                  const std::function<void(const Bucket&)>& work) const;

  Bucket bucket_;
  std::string key_;
  std::string upload_id_;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_SESSION_H_
