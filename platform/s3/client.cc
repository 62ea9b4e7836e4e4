#include "platform/environment.h"
#include "platform/s3/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/digest.h"
#include "platform/interrupt.h"
#include "platform/progress.h"
#include "platform/s3/region.h"
#include "platform/s3/request.h"
#include "platform/s3/retry.h"
#include "platform/s3/trust.h"
#include "platform/s3/xml.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw::s3 {

namespace {

// The endpoint as requests use it and object URLs show it:
// scheme://host[:port][/path], "https" when no scheme is given, without a
// trailing "/" and without user information, which is never sent nor shown
// (requests are authenticated by their signatures alone).
std::string NormalizeEndpoint(std::string_view endpoint) {
  size_t scheme_end = endpoint.find("://");
  std::string_view scheme =
      scheme_end == std::string_view::npos ? "https" : endpoint.substr(0, scheme_end);
  std::string_view rest =
      scheme_end == std::string_view::npos ? endpoint : endpoint.substr(scheme_end + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  return std::string(scheme) + "://" + std::string(authority) + std::string(path);
}

}  // namespace

std::string EndpointFromEnvironment() {
  FirstSetting endpoint = FirstSetInEnvironment({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
  return endpoint.name != nullptr ? NormalizeEndpoint(endpoint.value) : kDefaultEndpoint;
}

SignatureVersion SignatureVersionFromEnvironment() {
  const char* value = std::getenv("QRW_S3_SIGNATURE_VERSION");
  return value != nullptr && std::string(value) == "2" ? SignatureVersion::kV2
                                                       : SignatureVersion::kV4;
}

namespace {

// A whole number of at least `min` from the environment, else `fallback`.
int IntFromEnvironment(const char* name, int min, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') {
    return fallback;
  }
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || n < min || n > 1000000) {
    return fallback;
  }
  return static_cast<int>(n);
}

}  // namespace

TransportOptions TimeoutsFromEnvironment() {
  TransportOptions defaults;
  return TransportOptions{
      IntFromEnvironment("QRW_S3_CONNECT_TIMEOUT", 0, defaults.connect_timeout_seconds),
      IntFromEnvironment("QRW_S3_READ_TIMEOUT", 0, defaults.read_timeout_seconds), nullptr,
      BandwidthFromEnvironment()};
}

int MaxAttemptsFromEnvironment() { return IntFromEnvironment("AWS_MAX_ATTEMPTS", 1, 3); }

int MaxConcurrencyFromEnvironment() {
  constexpr int kDefault = 16;
  int n = IntFromEnvironment("QRW_S3_MAX_CONCURRENCY", 1, kDefault);
  return n <= 64 ? n : kDefault;
}

namespace internal {

// What every handle of one Service shares: where and how to send, and the
// connection cache.
struct Session {
  explicit Session(Config c)
      : config(std::move(c)),
        regions(config.region),
        policy(config.max_attempts, config.retry_budget),
        transport(std::make_shared<Transport>(config.timeouts)) {
    config.endpoint = NormalizeEndpoint(config.endpoint);
    const std::string& endpoint = config.endpoint;
    size_t scheme_end = endpoint.find("://");
    scheme = endpoint.substr(0, scheme_end);
    std::string rest = endpoint.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    base_path = slash == std::string::npos ? "" : rest.substr(slash);
  }

  // Version 4 requests on the default endpoint go to the host of the
  // bucket's region; all others to the endpoint's host.
  std::string HostFor(const std::string& region) const {
    bool regional = config.signature == SignatureVersion::kV4 &&
                    config.endpoint == kDefaultEndpoint;
    return regional ? RegionalHost(region) : host;
  }

  Config config;
  std::string scheme;
  std::string host;       // host[:port]
  std::string base_path;  // "" or "/path"
  mutable BucketRegions regions;
  RetryPolicy policy;
  std::shared_ptr<Transport> transport;
};

}  // namespace internal

namespace {

using internal::Session;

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

// Signs the call afresh (each attempt carries its own date).
HttpRequest Prepare(const Session& session, const std::string& bucket, const Call& call) {
  std::string path = session.base_path + "/" + UriEncode(bucket, false);
  if (!call.key.empty()) {
    path.append("/").append(UriEncode(call.key, true));
  }
  const std::string& region = session.regions.For(bucket);
  const std::string host = session.HostFor(region);
  SignableRequest signable{call.method, path, call.query, call.headers};
  signable.headers.emplace_back("Host", host);
  std::time_t now = std::time(nullptr);
  if (session.config.signature == SignatureVersion::kV2) {
    SignV2(signable, session.config.credentials, now);
  } else {
    SignV4(signable, session.config.credentials, region, now);
  }
  std::string url = session.scheme + "://" + host + path;
  for (size_t i = 0; i < call.query.size(); ++i) {
    const auto& [name, value] = call.query[i];
    url.append(i == 0 ? "?" : "&").append(UriEncode(name, false));
    if (!value.empty()) {
      url.append("=").append(UriEncode(value, false));
    }
  }
  return HttpRequest{call.method,      url,         std::move(signable.headers),
                     call.body,        call.body_length, call.rewind,
                     session.config.ca_bundle, call.after_interrupt};
}

// After a refusal that names the bucket's own region (Version 4 only): true
// when the call, signed for that region, is worth one repeat. The region is
// remembered in any case, for the bucket's later requests.
bool RepeatInBucketRegion(const Session& session, const std::string& bucket,
                          const Response& reply, const Call& call) {
  if (session.config.signature != SignatureVersion::kV4 ||
      !session.regions.Learn(bucket, reply)) {
    return false;
  }
  return !call.body || (call.rewind && call.rewind());
}

bool Succeeded(const Response& response) {
  return response.status >= 200 && response.status < 300;
}

// The kind of a refused request's failure, from its status and S3 code.
ErrorKind ReplyKind(const Response& response, const std::string& code) {
  if (response.status == 404 || code == "NoSuchKey" || code == "NoSuchBucket" ||
      code == "NoSuchUpload") {
    return ErrorKind::kNotFound;
  }
  if (response.status == 429 || code == "SlowDown" || code == "Throttling") {
    return ErrorKind::kThrottled;
  }
  if (code == "RequestTimeout") {
    return ErrorKind::kTransient;
  }
  // 501 and 505 say what the service will never do.
  if (response.status == 501 || response.status == 505 || code == "NotImplemented") {
    return ErrorKind::kRefused;
  }
  if (response.status >= 500 || code == "InternalError") {
    return ErrorKind::kServerError;
  }
  return ErrorKind::kRefused;
}

// "503 Service Unavailable" from "HTTP/1.1 503 Service Unavailable"; the
// bare status when the line has no more.
std::string StatusText(const Response& response) {
  const std::string& line = response.status_line;
  size_t space = line.find(' ');
  if (line.rfind("HTTP/", 0) == 0 && space != std::string::npos && space + 1 < line.size()) {
    return line.substr(space + 1);
  }
  return std::to_string(response.status);
}

// Where a redirect that names no region pointed: the <Endpoint> of its
// error document, else its Location; "" for none.
std::string RedirectTarget(const Response& response, const std::optional<ErrorReply>& error) {
  if (response.status < 300 || response.status >= 400) {
    return "";
  }
  if (error && !error->endpoint.empty()) {
    return error->endpoint;
  }
  return response.Header("Location");
}

// The error of a refused request: its status and S3 code, then the
// service's message ("503 SlowDown: Please reduce your request rate."). A
// reply without a code shows its status line's text instead of one; a HEAD
// reply has no body, so a missing object is named here.
Error ReplyError(const Response& response, bool object_request) {
  std::optional<ErrorReply> error = ParseErrorReply(response.body);
  const std::string code = error ? error->code : "";
  const ErrorKind kind = ReplyKind(response, code);
  std::string text = code.empty() ? StatusText(response)
                                  : Sprintf("%d %s", response.status, code);
  std::string message = error ? error->message : "";
  if (message.empty() && response.status == 404 && object_request) {
    message = "The specified key does not exist.";
  }
  if (!message.empty()) {
    text += ": " + message;
  }
  if (std::string target = RedirectTarget(response, error); !target.empty()) {
    text += Sprintf(" (the service pointed to %s)", target);
  }
  return Error::New(kind, text);
}

// The kind of failure of a reply, or nothing when it succeeded. A 200
// reply of a call that may carry an error in it fails by that error.
std::optional<ErrorKind> ReplyFailure(const Response& reply, const Call& call) {
  if (Succeeded(reply) && !(call.error_in_ok_reply && ParseErrorReply(reply.body))) {
    return std::nullopt;
  }
  return ReplyKind(reply, ErrorCode(reply));
}

// Runs `attempt` (one exchange, which sets *failure to the kind of its
// failure when it fails) until it succeeds or the session's retry policy
// ends the operation: at most `limit` attempts (0: the policy's own count),
// with back-off between, the call's body moved back to its start before
// each repeat. *attempts (when given) counts the attempts made.
template <typename Attempt>
auto Repeat(const Session& session, const Call& call, Attempt attempt, int* attempts = nullptr,
            int limit = 0) -> decltype(attempt(nullptr)) {
  // After an interrupt, one attempt: the clean-up that runs then.
  RetryPolicy::Operation op =
      session.policy.Begin(call.after_interrupt || Interrupted() ? 1 : limit);
  for (;;) {
    std::optional<ErrorKind> failure;
    auto result = attempt(&failure);
    if (attempts != nullptr) {
      *attempts = op.attempts();
    }
    if (!failure || !op.Again(*failure) || (call.body && !(call.rewind && call.rewind()))) {
      return result;
    }
  }
}

// One attempt of the call: signed and sent (by `perform`, a Perform or an
// Open of the transport), sent once more in the bucket's own region when the
// reply names another, and a refusal judged transient or not by its reply.
template <typename PerformFn, typename ResponseOf>
auto Attempt(const Session& session, const std::string& bucket, const Call& call,
             std::optional<ErrorKind>* failure, PerformFn perform, ResponseOf response_of) {
  auto result = perform(Prepare(session, bucket, call));
  if (result.ok() && RepeatInBucketRegion(session, bucket, response_of(result.value()), call)) {
    result = perform(Prepare(session, bucket, call));
  }
  if (!result.ok()) {
    *failure = result.error().kind();
  } else {
    *failure = ReplyFailure(response_of(result.value()), call);
  }
  return result;
}

// Signs and sends the call, repeating it after transient failures; the last
// reply, whatever its status.
Result<Response> Exchange(const Session& session, const std::string& bucket, const Call& call,
                          int* attempts = nullptr) {
  return Repeat(
      session, call,
      [&](std::optional<ErrorKind>* failure) {
        return Attempt(
            session, bucket, call, failure,
            [&](const HttpRequest& request) { return session.transport->Perform(request); },
            [](const Response& reply) -> const Response& { return reply; });
      },
      attempts);
}

// As Exchange, and a reply outside 2xx becomes its error (see ReplyError);
// `object_request` says the call names an object.
Result<Response> Send(const Session& session, const std::string& bucket, const Call& call,
                      bool object_request, int* attempts = nullptr) {
  Result<Response> reply = Exchange(session, bucket, call, attempts);
  if (reply.ok() && !Succeeded(reply.value())) {
    return ReplyError(reply.value(), object_request);
  }
  return reply;
}

// Judges a successful reply of an open: an error (of its kind) fails the
// attempt, and the policy decides on another.
using ReplyCheck = std::function<Error(const Response&)>;

// A GET whose body is streamed, repeated after failures that may pass until
// its reply's headers have come and pass `check`: `limit` GETs at most.
Result<std::unique_ptr<Transport::Stream>> Open(const Session& session, const std::string& bucket,
                                                const Call& call, int limit,
                                                const ReplyCheck& check = nullptr) {
  return Repeat(
      session, call,
      [&](std::optional<ErrorKind>* failure) -> Result<std::unique_ptr<Transport::Stream>> {
        auto opened = Attempt(
            session, bucket, call, failure,
            [&](const HttpRequest& request) { return Transport::Open(session.transport, request); },
            [](const std::unique_ptr<Transport::Stream>& stream) -> const Response& {
              return stream->response();
            });
        if (opened.ok() && !*failure && check) {
          if (Error wrong = check(opened.value()->response())) {
            *failure = wrong.kind();
            return wrong;
          }
        }
        return opened;
      },
      nullptr, limit);
}

// Header values must not be able to end the header or start another.
Error CheckHeader(const std::string& name, const std::string& value) {
  auto token = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  if (name.empty() || !std::all_of(name.begin(), name.end(), token)) {
    return Errorf("invalid header name %q", name);
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Errorf("invalid value of header %q", name);
  }
  return {};
}

// The headers of a put or a multipart start.
Result<HeaderList> ObjectHeaders(const std::string& content_type, const std::string& acl,
                                 const Options& options, bool with_md5) {
  HeaderList headers;
  if (!content_type.empty()) {
    headers.emplace_back("Content-Type", content_type);
  }
  if (!acl.empty()) {
    headers.emplace_back("x-amz-acl", acl);
  }
  if (with_md5 && !options.content_md5.empty()) {
    headers.emplace_back("Content-MD5", options.content_md5);
  }
  for (const auto& [key, values] : options.meta) {
    if (values.empty()) {
      continue;
    }
    std::string joined;
    for (const std::string& v : values) {
      joined += (joined.empty() ? "" : ",") + v;
    }
    headers.emplace_back("x-amz-meta-" + key, joined);
  }
  for (const auto& [name, value] : headers) {
    if (Error err = CheckHeader(name, value)) {
      return err;
    }
  }
  return headers;
}

// An object key must name one object of the bucket. Keys with "." or ".."
// segments are refused: services and proxies that resolve them in the
// request path would act on another object, or on another bucket.
Error CheckKey(const std::string& key) {
  if (key.empty()) {
    return Error::New("object key is empty");
  }
  size_t start = 0;
  for (;;) {
    size_t end = key.find('/', start);
    std::string_view segment = std::string_view(key).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "." || segment == "..") {
      return Errorf("object key '%s' has a '%s' segment, which could name another object",
                    key, segment);
    }
    if (end == std::string::npos) {
      return {};
    }
    start = end + 1;
  }
}

// The MD5 of `length` bytes of the file from `offset`, read by offset: the
// pass just before the same bytes are sent, which finds them in the page
// cache. A file that ends sooner is an error.
Result<std::vector<uint8_t>> FileMd5(const io::File& file, int64_t offset, int64_t length) {
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk);
  Digest md5(DigestAlgorithm::kMd5);
  for (int64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, length - done));
    Result<size_t> n = file.ReadAt(buf.data(), want, offset + done);
    if (!n.ok()) {
      return n.error();
    }
    if (n.value() == 0) {
      return Errorf("%s ended after %d of %d bytes", file.path(), done, length);
    }
    md5.Update(buf.data(), n.value());
    done += static_cast<int64_t>(n.value());
  }
  return md5.Finish();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The "Content-MD5" value of a digest: its 16 bytes in base64.
std::string ContentMd5(const std::vector<uint8_t>& md5) {
  return Base64(std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()));
}

// The body of a put or a part: exactly `length` bytes, and their MD5. A
// stream that ends sooner fails the request (the service would wait for the
// rest for ever), and one that holds more is not read past it (the rest
// would corrupt the connection). A local file is read by offset from where
// the body starts, so that a repeat of the request reads it again from
// there; another stream can be repeated only while nothing has been taken
// from it.
class PutBody {
 public:
  PutBody(io::Reader& reader, int64_t length)
      : reader_(&reader), file_(dynamic_cast<io::File*>(&reader)), length_(length) {
    if (file_ != nullptr && (start_ = ::lseek(file_->fd(), 0, SEEK_CUR)) < 0) {
      file_ = nullptr;
    }
  }
  PutBody(const io::File& file, int64_t start, int64_t length)
      : file_(&file), length_(length), start_(start) {}

  Result<size_t> Fill(char* buf, size_t size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length_ - sent_));
    if (want == 0) {
      return want;
    }
    Result<size_t> n = file_ != nullptr ? file_->ReadAt(buf, want, start_ + sent_)
                                        : reader_->Read(buf, want);
    if (!n.ok()) {
      return n.error();
    }
    if (n.value() == 0) {
      return Errorf("the stream ended after %d of %d bytes", sent_, length_);
    }
    if (known_md5_.empty()) {
      md5_.Update(buf, n.value());
    }
    sent_ += static_cast<int64_t>(n.value());
    progress::CountBytes(static_cast<int64_t>(n.value()));
    return n.value();
  }

  bool Rewind() {
    if (file_ == nullptr && sent_ > 0) {
      return false;
    }
    progress::CountBytes(-sent_);  // sent again
    sent_ = 0;
    (void)md5_.Finish();  // starts over
    return true;
  }

  // Takes the MD5 of the bytes from a pass made before sending (see
  // FileMd5), in place of one taken as they are sent: the service checks
  // the bytes it gets against it (Content-MD5).
  void SetMd5(const std::vector<uint8_t>& md5) { known_md5_ = Hex(md5); }
  // The file the body is read from at `start()`, or null for a stream.
  const io::File* file() const { return file_; }
  int64_t start() const { return start_; }

  // The MD5 of the bytes sent, in hex; once, after the request.
  std::string Md5Hex() { return known_md5_.empty() ? md5_.FinishHex() : known_md5_; }

  // The call's body source and rewind, sharing this body.
  static BodySource Source(std::shared_ptr<PutBody> body) {
    return [body](char* buf, size_t size) { return body->Fill(buf, size); };
  }
  static std::function<bool()> Rewinder(std::shared_ptr<PutBody> body) {
    return [body] { return body->Rewind(); };
  }

 private:
  io::Reader* reader_ = nullptr;
  const io::File* file_;
  int64_t length_;
  off_t start_ = 0;
  int64_t sent_ = 0;
  std::string known_md5_;  // hex, when taken before sending
  Digest md5_{DigestAlgorithm::kMd5};
};

}  // namespace

bool EncryptedWithKey(const Response& reply) {
  return reply.Header("X-Amz-Server-Side-Encryption").rfind("aws:kms", 0) == 0 ||
         !reply.Header("X-Amz-Server-Side-Encryption-Customer-Algorithm").empty();
}

namespace {

// Compares a stored object's (or part's) ETag with the MD5 of the bytes
// sent, when the ETag is a plain MD5: "" + 32 hex digits in quotes, from a
// reply without server-side encryption by KMS or a customer's key (whose
// ETags are no MD5 of the content).
Error CheckStoredMd5(const Response& reply, const std::string& sent_md5, const std::string& what) {
  const std::string etag = reply.Header("Etag");
  const bool plain = etag.size() == 34 && etag.front() == '"' && etag.back() == '"' &&
                     etag.find_first_not_of("0123456789abcdefABCDEF", 1) == 33;
  if (!plain || EncryptedWithKey(reply)) {
    return {};
  }
  const std::string stored = AsciiLower(etag.substr(1, 32));
  if (stored == sent_md5) {
    return {};
  }
  return Errorf("the MD5 of %s as stored, %s, does not match the MD5 of the bytes sent, %s", what,
                stored, sent_md5);
}

BodySource FromString(std::shared_ptr<std::string> text, std::shared_ptr<size_t> pos) {
  return [text, pos](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min(size, text->size() - *pos);
    std::copy_n(text->data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

namespace internal {

Result<Response> SendQuery(const Session& session, const std::string& bucket,
                           const std::string& method, const std::string& key,
                           QueryList query) {
  Call call{method, key, std::move(query), {}, nullptr, 0, nullptr};
  return Send(session, bucket, call, !key.empty());
}

Result<std::vector<uint8_t>> RangeMd5(const io::File& file, int64_t offset, int64_t length) {
  return FileMd5(file, offset, length);
}

std::string HexOf(const std::vector<uint8_t>& bytes) { return Hex(bytes); }

}  // namespace internal

Service::Service(const std::string& access_key, const std::string& secret_key,
                 const std::string& region, const std::string& session_token)
    : Service(Config{EndpointFromEnvironment(), region,
                     Credentials{access_key, secret_key, session_token},
                     SignatureVersionFromEnvironment(), CaBundleFromEnvironment().path,
                     TimeoutsFromEnvironment(), MaxAttemptsFromEnvironment()}) {}

Service::Service(Config config) : session_(std::make_shared<Session>(std::move(config))) {}

Bucket Service::GetBucket(const std::string& name) const { return Bucket(session_, name); }

const std::string& Service::endpoint() const { return session_->config.endpoint; }

Result<ListResp> Bucket::List(const std::string& prefix, const std::string& delimiter,
                              const std::string& marker, int64_t max_keys) const {
  Call call{"GET", "", {}, {}, nullptr, 0, nullptr};
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) call.query.emplace_back("delimiter", delimiter);
  if (!marker.empty()) call.query.emplace_back("marker", marker);
  call.query.emplace_back("max-keys", std::to_string(max_keys));
  Result<Response> reply = Send(*session_, name_, call, false);
  if (!reply.ok()) {
    return reply.error();
  }
  return ParseListReply(reply->body);
}

namespace {

// Whether a Content-Range reply header ("bytes 100-199/200") starts at
// `offset`.
bool RangeStartsAt(const std::string& content_range, int64_t offset) {
  const std::string prefix = "bytes " + std::to_string(offset) + "-";
  return content_range.rfind(prefix, 0) == 0;
}

// Whether a successful reply is the range from `offset` to `end` of the
// object's version `etag`. A peer (or a caching proxy) that ignores
// If-Match while the object is replaced answers with another ETag: that
// attempt fails, and may pass once the peer has caught up.
Error CheckRangeReply(const Response& reply, int64_t offset, int64_t end,
                      const std::string& etag) {
  const std::string content_range = reply.Header("Content-Range");
  const bool exact =
      end < 0 || content_range.rfind(Sprintf("bytes %d-%d/", offset, end - 1), 0) == 0;
  if (reply.status != 206 || !RangeStartsAt(content_range, offset) || !exact) {
    return Error::New(ErrorKind::kMismatch,
                      Sprintf("the service did not give the object's bytes from %d", offset));
  }
  if (reply.Header("Etag") != etag) {
    return Error::New(ErrorKind::kTransient,
                      Sprintf("the reply for the bytes from %d has the ETag %s, not %s, so they "
                              "were not taken",
                              offset, reply.Header("Etag"), etag));
  }
  return {};
}

// A GET of the bytes from `offset` to `end` (exclusive; -1: to the object's
// end) of the object's version `etag`: the reply must be that range of it.
// `limit` GETs at most.
Result<std::unique_ptr<Transport::Stream>> OpenRange(const Session& session,
                                                     const std::string& bucket,
                                                     const std::string& key, int64_t offset,
                                                     int64_t end, const std::string& etag,
                                                     const HeaderList& extra, int limit) {
  const std::string range = end < 0 ? Sprintf("bytes=%d-", offset)
                                    : Sprintf("bytes=%d-%d", offset, end - 1);
  Call call{"GET", key, {}, {{"Range", range}, {"If-Match", etag}}, nullptr, 0, nullptr};
  call.headers.insert(call.headers.end(), extra.begin(), extra.end());
  auto stream = Open(session, bucket, call, limit, [&](const Response& reply) {
    return CheckRangeReply(reply, offset, end, etag);
  });
  if (!stream.ok()) {
    return stream.error();
  }
  const Response& reply = stream.value()->response();
  if (reply.status == 412) {
    return Errorf("the object changed while it was being fetched, so the rest of it was not "
                  "taken: %v",
                  ReplyError(reply, true))
        .WithKind(ErrorKind::kMismatch);
  }
  if (!Succeeded(reply)) {
    return ReplyError(reply, true);
  }
  return stream;
}

// An object's body (or a range of it) that continues where it stopped when
// its reply is cut short: a new GET asks for the rest ("Range: bytes=N-", or
// "bytes=N-M" for a range) of the same version of the object ("If-Match"
// with the first reply's ETag, which the reply must carry too), so bytes of
// a changed object are never spliced in. The cut read and the continuations
// after it make at most max_attempts attempts in all until one brings bytes.
// Offsets are the object's; a whole body starts at 0 and ends at its size
// (-1 while unknown), a range at its first byte and after its last.
class ObjectBody : public ObjectReader {
 public:
  ObjectBody(std::shared_ptr<Session> session, std::string bucket, std::string key,
             HeaderList headers, std::unique_ptr<Transport::Stream> first, std::string etag,
             int64_t start, int64_t end, bool range)
      : session_(std::move(session)),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        headers_(std::move(headers)),
        response_(first->response()),
        stream_(std::move(first)),
        etag_(std::move(etag)),
        start_(start),
        end_(end),
        range_(range),
        offset_(start) {}

  int64_t size() const override { return end_ < 0 ? -1 : end_ - start_; }
  void ExpectSize(int64_t size) override {
    if (end_ < 0) {
      end_ = start_ + size;
    }
  }
  int resumes() const override { return resumes_; }
  const std::string& etag() const override { return etag_; }
  const Response& response() const override { return response_; }

  // The cut read and the continuations after it, until one brings bytes,
  // are one operation of the retry policy; each continuation is one GET.
  Result<size_t> Read(void* buf, size_t size) override {
    if (error_) {
      return error_;  // sticky: every later read fails the same way
    }
    RetryPolicy::Operation op = session_->policy.Begin();
    for (;;) {
      Result<size_t> n = stream_->Read(buf, size);
      if (n.ok() && (n.value() > 0 || end_ < 0 || offset_ >= end_)) {
        offset_ += static_cast<int64_t>(n.value());
        return n;
      }
      // Cut short: by a failure, or by an end before the announced size.
      Error cut = n.ok() ? Errorf("reply body ended after %d of %d bytes", offset_ - start_,
                                  end_ - start_)
                               .WithKind(ErrorKind::kTransient)
                         : n.error();
      for (;;) {
        if (etag_.empty() || size == 0 || !op.Again(cut.kind())) {
          error_ = cut;
          return error_;
        }
        cut = Resume();
        if (!cut) {
          break;  // read from the new stream
        }
      }
    }
  }

 private:
  Error Resume() {
    auto stream =
        OpenRange(*session_, bucket_, key_, offset_, range_ ? end_ : -1, etag_, headers_, 1);
    if (!stream.ok()) {
      return stream.error();
    }
    stream_ = std::move(stream).value();
    ++resumes_;
    return {};
  }

  std::shared_ptr<Session> session_;
  std::string bucket_;
  std::string key_;
  const HeaderList headers_;
  const Response response_;
  std::unique_ptr<Transport::Stream> stream_;
  const std::string etag_;
  const int64_t start_;
  int64_t end_;
  const bool range_;
  int64_t offset_;
  int resumes_ = 0;
  Error error_;
};

}  // namespace

Result<std::unique_ptr<ObjectReader>> Bucket::GetObject(const std::string& key,
                                                        const HeaderList& headers) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  for (const auto& [name, value] : headers) {
    if (Error err = CheckHeader(name, value)) {
      return err;
    }
  }
  Call call{"GET", key, {}, headers, nullptr, 0, nullptr};
  auto stream = Open(*session_, name_, call, kOpenAttempts);
  if (!stream.ok()) {
    return stream.error();
  }
  if (!Succeeded(stream.value()->response())) {
    return ReplyError(stream.value()->response(), true);
  }
  const Response& reply = stream.value()->response();
  return std::unique_ptr<ObjectReader>(new ObjectBody(session_, name_, key, headers,
                                                     std::move(stream).value(),
                                                     reply.Header("Etag"), 0,
                                                     reply.ContentLength(), false));
}

Result<std::unique_ptr<ObjectReader>> Bucket::GetRange(const std::string& key, int64_t offset,
                                                       int64_t length,
                                                       const std::string& etag,
                                                       const HeaderList& headers) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  if (offset < 0 || length <= 0 || etag.empty()) {
    return Errorf("invalid range of %d bytes at %d", length, offset);
  }
  for (const auto& [name, value] : headers) {
    if (Error err = CheckHeader(name, value)) {
      return err;
    }
  }
  auto stream =
      OpenRange(*session_, name_, key, offset, offset + length, etag, headers, kOpenAttempts);
  if (!stream.ok()) {
    return stream.error();
  }
  return std::unique_ptr<ObjectReader>(new ObjectBody(session_, name_, key, headers,
                                                     std::move(stream).value(), etag, offset,
                                                     offset + length, true));
}

Bucket Bucket::Detached(std::shared_ptr<const std::atomic<bool>> stop) const {
  Config config = session_->config;
  config.timeouts.stop = std::move(stop);
  auto session = std::make_shared<Session>(std::move(config));
  session->regions = session_->regions;
  return Bucket(std::move(session), name_);
}

Result<std::unique_ptr<io::Reader>> Bucket::GetReader(const std::string& key) const {
  Result<std::unique_ptr<ObjectReader>> object = GetObject(key);
  if (!object.ok()) {
    return object.error();
  }
  return std::unique_ptr<io::Reader>(std::move(object).value());
}

Error Bucket::PutReader(const std::string& key, io::Reader& reader, int64_t length,
                        const std::string& content_type, const std::string& acl,
                        const Options& options) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  Result<HeaderList> headers = ObjectHeaders(content_type, acl, options, true);
  if (!headers.ok()) {
    return headers.error();
  }
  auto body = std::make_shared<PutBody>(reader, length);
  if (options.content_md5.empty() && body->file() != nullptr) {
    Result<std::vector<uint8_t>> md5 = FileMd5(*body->file(), body->start(), length);
    if (!md5.ok()) {
      return md5.error();
    }
    body->SetMd5(md5.value());
    headers->emplace_back("Content-MD5", ContentMd5(md5.value()));
  }
  Call call{"PUT",  key,   {}, std::move(headers).value(), PutBody::Source(body),
            length, PutBody::Rewinder(body)};
  Result<Response> reply = Send(*session_, name_, call, false);
  if (!reply.ok()) {
    return reply.error();
  }
  // Bytes that changed on the way are not kept.
  if (Error mismatch = CheckStoredMd5(reply.value(), body->Md5Hex(), "the object")) {
    Error removed = Del(key);
    return removed ? Errorf("%v; removing the object failed: %v", mismatch, removed)
                   : Errorf("%v; the object was removed", mismatch);
  }
  return {};
}

Result<Multi> Bucket::InitMulti(const std::string& key, const std::string& content_type,
                                const std::string& acl, const Options& options) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  // A Content-MD5 would be taken as the digest of this request's empty body.
  Result<HeaderList> headers = ObjectHeaders(content_type, acl, options, false);
  if (!headers.ok()) {
    return headers.error();
  }
  Call call{"POST", key, {{"uploads", ""}}, std::move(headers).value(), nullptr, 0, nullptr};
  Result<Response> reply = Send(*session_, name_, call, false);
  if (!reply.ok()) {
    return reply.error();
  }
  Result<std::string> upload_id = ParseUploadId(reply->body);
  if (!upload_id.ok()) {
    return upload_id.error();
  }
  return Multi(*this, key, std::move(upload_id).value());
}

Result<Response> Bucket::Head(const std::string& key, const HeaderList& headers) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  return Send(*session_, name_, Call{"HEAD", key, {}, headers, nullptr, 0, nullptr}, true);
}

Result<Response> Bucket::HeadPart(const std::string& key, int part_number) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  Call call{"HEAD", key, {{"partNumber", std::to_string(part_number)}}, {}, nullptr, 0, nullptr};
  return Exchange(*session_, name_, call);
}

Result<bool> Bucket::Exists(const std::string& key) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  Call call{"HEAD", key, {}, {}, nullptr, 0, nullptr};
  Result<Response> reply = Exchange(*session_, name_, call);
  if (!reply.ok()) {
    return reply.error();
  }
  if (Succeeded(reply.value())) {
    return true;
  }
  if (reply->status == 404 || reply->status == 403) {
    return false;
  }
  return ReplyError(reply.value(), true);
}

Error Bucket::Del(const std::string& key) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  return Send(*session_, name_, Call{"DELETE", key, {}, {}, nullptr, 0, nullptr}, true).error();
}

Error Bucket::PutBucket() const {
  return Send(*session_, name_, Call{"PUT", "", {}, {}, nullptr, 0, nullptr}, false).error();
}

Result<Part> Multi::PutPart(const Bucket& bucket, const io::File& file, int number,
                            int64_t offset, int64_t length,
                            const std::vector<uint8_t>& md5) const {
  auto body = std::make_shared<PutBody>(file, offset, length);
  body->SetMd5(md5);
  Call call{"PUT",
            key_,
            {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}},
            {{"Content-MD5", ContentMd5(md5)}},
            PutBody::Source(body),
            length,
            PutBody::Rewinder(body)};
  Result<Response> reply = Send(*bucket.session_, bucket.name(), call, false);
  if (!reply.ok()) {
    return reply.error();
  }
  const std::string md5_hex = body->Md5Hex();
  if (Error mismatch = CheckStoredMd5(reply.value(), md5_hex, Sprintf("part %d", number))) {
    return mismatch;
  }
  std::string etag = reply->Header("Etag");
  if (etag.empty()) {
    return Errorf("the service returned no ETag for part %d", number);
  }
  return Part{number, etag, length, md5_hex};
}

namespace {

// The MD5 of a part, taken on a thread of its own while the part before it
// is sent; on the caller's thread when no thread can be had.
std::future<Result<std::vector<uint8_t>>> Md5Ahead(const io::File& file, int64_t offset,
                                                   int64_t length) {
  auto task = [&file, offset, length] { return FileMd5(file, offset, length); };
  try {
    return std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, task);
  }
}

}  // namespace

int64_t PartCount(int64_t size, int64_t part_size) {
  return part_size <= 0 ? 0 : std::max<int64_t>(1, (size + part_size - 1) / part_size);
}

Result<std::vector<Part>> Multi::PutAll(const io::File& file, int64_t part_size,
                                        int concurrency) const {
  std::vector<Part> parts;
  if (Error err = PutMissing(file, part_size, &parts, concurrency)) {
    return err;
  }
  return parts;
}

Error Multi::PutMissing(const io::File& file, int64_t part_size, std::vector<Part>* stored,
                        int concurrency) const {
  if (part_size <= 0) {
    return Errorf("invalid part size %d", part_size);
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return ErrnoError("stat", file.path(), errno);
  }
  const int64_t size = st.st_size;
  const int64_t count = PartCount(size, part_size);
  // Slots by number; those still empty (number 0) are to be sent.
  std::vector<Part> parts(static_cast<size_t>(count));
  for (const Part& part : *stored) {
    if (part.number >= 1 && part.number <= count) {
      parts[static_cast<size_t>(part.number - 1)] = part;
    }
  }
  std::vector<int64_t> missing;
  for (int64_t i = 0; i < count; ++i) {
    if (parts[static_cast<size_t>(i)].number == 0) {
      missing.push_back(i);
    }
  }
  const int workers = static_cast<int>(
      std::clamp<int64_t>(concurrency, 1, std::max<int64_t>(1, static_cast<int64_t>(missing.size()))));

  // Each worker takes the next missing part until none is left or a part
  // has failed; the first failure counts and stops the others. While a
  // part is sent, the worker's next part is hashed for its Content-MD5.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  size_t next = 0;
  Error failure;
  auto claim = [&]() -> int64_t {
    std::lock_guard<std::mutex> lock(mu);
    return failure || next >= missing.size() ? -1 : missing[next++];
  };
  auto fail = [&](Error err) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failure) {
      failure = std::move(err);
    }
    stop->store(true);
  };
  auto length_of = [&](int64_t index) { return std::min(part_size, size - index * part_size); };
  progress::Counter* counter = progress::CurrentCounter();  // the workers count for the caller
  auto work = [&](const Bucket& bucket) {
    progress::CountOn counting(counter);
    int64_t index = claim();
    if (index < 0) {
      return;
    }
    Result<std::vector<uint8_t>> md5 = FileMd5(file, index * part_size, length_of(index));
    while (index >= 0) {
      if (!md5.ok()) {
        return fail(md5.error());
      }
      const int64_t following = claim();
      std::future<Result<std::vector<uint8_t>>> ahead;
      if (following >= 0) {
        ahead = Md5Ahead(file, following * part_size, length_of(following));
      }
      Result<Part> part = PutPart(bucket, file, static_cast<int>(index + 1), index * part_size,
                                  length_of(index), md5.value());
      if (!part.ok()) {
        return fail(part.error());  // `ahead` is waited for as it goes
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        parts[static_cast<size_t>(index)] = std::move(part).value();
      }
      index = following;
      if (index >= 0) {
        md5 = ahead.get();
      }
    }
  };
  if (!missing.empty()) {
    RunWorkers(workers, stop, work);
  }
  stored->clear();
  for (Part& part : parts) {
    if (part.number != 0) {
      stored->push_back(std::move(part));
    }
  }
  return failure;
}

void Multi::RunWorkers(int workers, const std::shared_ptr<std::atomic<bool>>& stop,
                       const std::function<void(const Bucket&)>& work) const {
  if (workers == 1) {
    work(bucket_);
    return;
  }
  std::vector<Bucket> buckets;
  for (int i = 0; i < workers; ++i) {
    buckets.push_back(bucket_.Detached(stop));
  }
  std::vector<std::thread> threads;
  try {
    for (const Bucket& bucket : buckets) {
      threads.emplace_back(work, std::cref(bucket));
    }
  } catch (const std::system_error&) {
    // Fewer threads than hoped for: the ones running take every part.
  }
  if (threads.empty()) {
    work(buckets.front());
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

std::string MultipartUploadEtag(const std::vector<Part>& parts) {
  Digest md5(DigestAlgorithm::kMd5);
  for (const Part& part : parts) {
    for (size_t i = 0; i + 1 < part.md5.size(); i += 2) {
      const uint8_t byte = static_cast<uint8_t>(std::stoi(part.md5.substr(i, 2), nullptr, 16));
      md5.Update(&byte, 1);
    }
  }
  return "\"" + md5.FinishHex() + "-" + std::to_string(parts.size()) + "\"";
}

Error Multi::Complete(const std::vector<Part>& parts, std::string* etag) const {
  auto xml = std::make_shared<std::string>("<CompleteMultipartUpload>");
  for (const Part& p : parts) {
    *xml += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" +
            XmlEscape(p.etag) + "</ETag></Part>";
  }
  *xml += "</CompleteMultipartUpload>";
  auto pos = std::make_shared<size_t>(0);
  Call call{"POST",
            key_,
            {{"uploadId", upload_id_}},
            {{"Content-Type", "application/xml"}},
            FromString(xml, pos),
            static_cast<int64_t>(xml->size()),
            [pos] {
              *pos = 0;
              return true;
            }};
  call.error_in_ok_reply = true;
  const Session& session = *bucket_.session_;
  int attempts = 0;
  Result<Response> reply = Exchange(session, bucket_.name(), call, &attempts);
  if (!reply.ok()) {
    return reply.error();
  }
  // A repeat finds the upload gone when the attempt before it completed the
  // object but its reply was lost; the HEAD that follows an upload shows
  // whether the object is there.
  if (attempts > 1 && ErrorCode(reply.value()) == "NoSuchUpload") {
    return {};  // no ETag known: the caller's proof has only its own
  }
  if (!Succeeded(reply.value())) {
    return ReplyError(reply.value(), false);
  }
  // The service may report a failed assembly in the body of a 200 reply.
  if (ParseErrorReply(reply->body)) {
    return ReplyError(reply.value(), false);
  }
  if (etag != nullptr) {
    *etag = ParseCompleteEtag(reply->body);
  }
  return {};
}

Error Multi::Abort() const {
  Call call{"DELETE", key_, {{"uploadId", upload_id_}}, {}, nullptr, 0, nullptr};
  // After an interrupt: one request, which the interrupt does not stop.
  call.after_interrupt = Interrupted();
  int attempts = 0;
  Result<Response> reply = Exchange(*bucket_.session_, bucket_.name(), call, &attempts);
  if (!reply.ok()) {
    return reply.error();
  }
  // A repeat finds the upload gone when the attempt before it removed it.
  if (Succeeded(reply.value()) || (attempts > 1 && ErrorCode(reply.value()) == "NoSuchUpload")) {
    return {};
  }
  return ReplyError(reply.value(), false);
}

}  // namespace qrw::s3
