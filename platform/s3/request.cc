// Requests of the S3 session: signing, sending under the session's retry
// policy, and the errors of refused replies.
#include "platform/s3/request.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/interrupt.h"
#include "platform/printable.h"
#include "platform/s3/region.h"
#include "platform/s3/retry.h"
#include "platform/s3/xml.h"
#include "platform/strformat.h"

namespace qrw::s3::internal {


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

SessionState::SessionState(Config c)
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

std::string SessionState::HostFor(const std::string& region) const {
  bool regional = config.signature == SignatureVersion::kV4 && config.endpoint == kDefaultEndpoint;
  return regional ? RegionalHost(region) : host;
}

namespace {


// Signs the call afresh (each attempt carries its own date).
HttpRequest Prepare(const SessionState& session, const std::string& bucket, const Call& call) {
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
bool RepeatInBucketRegion(const SessionState& session, const std::string& bucket,
                          const Response& reply, const Call& call) {
  if (session.config.signature != SignatureVersion::kV4 ||
      !session.regions.Learn(bucket, reply)) {
    return false;
  }
  return !call.body || (call.rewind && call.rewind());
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
  if (response.status == 408 || code == "RequestTimeout") {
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

// How an attempt failed: its kind, and how long its reply asked the next
// one to wait (Retry-After).
struct Failure {
  ErrorKind kind;
  std::chrono::milliseconds retry_after{0};
};

// The failure of a reply, or nothing when it succeeded. A 200 reply of a
// call that may carry an error in it fails by that error.
std::optional<Failure> ReplyFailure(const Response& reply, const Call& call) {
  if (Succeeded(reply) && !(call.error_in_ok_reply && ParseErrorReply(reply.body))) {
    return std::nullopt;
  }
  return Failure{ReplyKind(reply, ErrorCode(reply)), RetryAfter(reply)};
}

// Runs `attempt` (one exchange, which sets *failure to the kind of its
// failure when it fails) until it succeeds or the session's retry policy
// ends the operation: at most `limit` attempts (0: the policy's own count),
// with back-off between, the call's body moved back to its start before
// each repeat. *attempts (when given) counts the attempts made.
template <typename Attempt>
auto Repeat(const SessionState& session, const Call& call, Attempt attempt, int* attempts = nullptr,
            int limit = 0) -> decltype(attempt(nullptr)) {
  // After an interrupt, one attempt: the clean-up that runs then.
  RetryPolicy::Operation op =
      session.policy.Begin(call.after_interrupt || Interrupted() ? 1 : limit);
  for (;;) {
    std::optional<Failure> failure;
    auto result = attempt(&failure);
    if (attempts != nullptr) {
      *attempts = op.attempts();
    }
    if (!failure || !op.Again(failure->kind, failure->retry_after) ||
        (call.body && !(call.rewind && call.rewind()))) {
      return result;
    }
  }
}

// One attempt of the call: signed and sent (by `perform`, a Perform or an
// Open of the transport), sent once more in the bucket's own region when the
// reply names another, and a refusal judged transient or not by its reply.
template <typename PerformFn, typename ResponseOf>
auto Attempt(const SessionState& session, const std::string& bucket, const Call& call,
             std::optional<Failure>* failure, PerformFn perform, ResponseOf response_of) {
  auto result = perform(Prepare(session, bucket, call));
  if (result.ok() && RepeatInBucketRegion(session, bucket, response_of(result.value()), call)) {
    result = perform(Prepare(session, bucket, call));
  }
  if (!result.ok()) {
    *failure = Failure{result.error().kind()};
  } else {
    *failure = ReplyFailure(response_of(result.value()), call);
  }
  return result;
}

}  // namespace

bool Succeeded(const Response& response) {
  return response.status >= 200 && response.status < 300;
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
  // A HEAD reply has no body to say so: its header names the region.
  if (std::string region = BucketRegionFromReply(response); !region.empty()) {
    text += Sprintf(" (the bucket is in region %s)", region);
  }
  return Error::New(kind, text).WithReply(response.status, code);
}

// Signs and sends the call, repeating it after transient failures; the last
// reply, whatever its status.
Result<Response> Exchange(const SessionState& session, const std::string& bucket, const Call& call,
                          int* attempts) {
  return Repeat(
      session, call,
      [&](std::optional<Failure>* failure) {
        return Attempt(
            session, bucket, call, failure,
            [&](const HttpRequest& request) { return session.transport->Perform(request); },
            [](const Response& reply) -> const Response& { return reply; });
      },
      attempts);
}

// As Exchange, and a reply outside 2xx becomes its error (see ReplyError);
// `object_request` says the call names an object.
Result<Response> Send(const SessionState& session, const std::string& bucket, const Call& call,
                      bool object_request, int* attempts) {
  Result<Response> reply = Exchange(session, bucket, call, attempts);
  if (reply.ok() && !Succeeded(reply.value())) {
    return ReplyError(reply.value(), object_request);
  }
  return reply;
}

// A GET whose body is streamed, repeated after failures that may pass until
// its reply's headers have come and pass `check`: `limit` GETs at most.
Result<std::unique_ptr<Transport::Stream>> Open(const SessionState& session, const std::string& bucket,
                                                const Call& call, int limit,
                                                const ReplyCheck& check) {
  return Repeat(
      session, call,
      [&](std::optional<Failure>* failure) -> Result<std::unique_ptr<Transport::Stream>> {
        auto opened = Attempt(
            session, bucket, call, failure,
            [&](const HttpRequest& request) { return Transport::Open(session.transport, request); },
            [](const std::unique_ptr<Transport::Stream>& stream) -> const Response& {
              return stream->response();
            });
        if (opened.ok() && !*failure && check) {
          if (Error wrong = check(opened.value()->response()); wrong.failed()) {
            *failure = Failure{wrong.kind()};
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

Error CheckHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (Error err = CheckHeader(name, value); err.failed()) {
      return err;
    }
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
  if (with_md5 && !options.ContentMD5.empty()) {
    headers.emplace_back("Content-MD5", options.ContentMD5);
  }
  static const Metadata kNoMetadata;
  for (const auto& [key, values] : options.Meta ? *options.Meta : kNoMetadata) {
    if (values.empty()) {
      continue;
    }
    std::string joined;
    for (const std::string& v : values) {
      joined += (joined.empty() ? "" : ",") + v;
    }
    headers.emplace_back("x-amz-meta-" + key, joined);
  }
  if (Error err = CheckHeaders(headers); err.failed()) {
    return err;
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
                    PrintableName(key), segment);
    }
    if (end == std::string::npos) {
      return {};
    }
    start = end + 1;
  }
}

Result<Response> SendQuery(const SessionState& session, const std::string& bucket,
                           const std::string& method, const std::string& key,
                           QueryList query) {
  Call call{method, key, std::move(query), {}, nullptr, 0, nullptr};
  return Send(session, bucket, call, !key.empty());
}

}  // namespace qrw::s3::internal
