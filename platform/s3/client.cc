#include "platform/s3/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <string_view>

#include "platform/s3/region.h"
#include "platform/s3/trust.h"
#include "platform/s3/xml.h"
#include "platform/strformat.h"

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
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      return NormalizeEndpoint(value);
    }
  }
  return kDefaultEndpoint;
}

SignatureVersion SignatureVersionFromEnvironment() {
  const char* value = std::getenv("QRW_S3_SIGNATURE_VERSION");
  return value != nullptr && std::string(value) == "2" ? SignatureVersion::kV2
                                                       : SignatureVersion::kV4;
}

namespace internal {

// What every handle of one Service shares: where and how to send, and the
// connection cache.
struct Session {
  explicit Session(Config c)
      : config(std::move(c)), regions(config.region), transport(std::make_shared<Transport>()) {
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
};

HttpRequest Prepare(const Session& session, const std::string& bucket, Call call) {
  std::string path = session.base_path + "/" + UriEncode(bucket, false);
  if (!call.key.empty()) {
    path += "/" + UriEncode(call.key, true);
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
    url += (i == 0 ? "?" : "&") + UriEncode(name, false);
    if (!value.empty()) {
      url += "=" + UriEncode(value, false);
    }
  }
  return HttpRequest{call.method,       url,        std::move(signable.headers),
                     std::move(call.body), call.body_length, std::move(call.rewind),
                     session.config.ca_bundle};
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

// The error of a refused request: the service's message, else the status
// line. A HEAD reply has no body, so a missing object is named here.
Error ReplyError(const Response& response, bool object_request) {
  std::optional<ErrorReply> error = ParseErrorReply(response.body);
  if (error && !error->message.empty()) {
    return Error::New(error->message);
  }
  if (response.status == 404 && object_request) {
    return Error::New("The specified key does not exist.");
  }
  if (!response.status_line.empty()) {
    return Error::New(response.status_line);
  }
  return Errorf("HTTP status %d", response.status);
}

// Signs and sends the call. A reply outside 2xx becomes its error (see
// ReplyError); `object_request` says the call names an object.
Result<Response> Send(const Session& session, const std::string& bucket, Call call,
                      bool object_request) {
  Result<Response> reply = session.transport->Perform(Prepare(session, bucket, call));
  if (reply.ok() && RepeatInBucketRegion(session, bucket, reply.value(), call)) {
    reply = session.transport->Perform(Prepare(session, bucket, std::move(call)));
  }
  if (reply.ok() && !Succeeded(reply.value())) {
    return ReplyError(reply.value(), object_request);
  }
  return reply;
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

Service::Service(const std::string& access_key, const std::string& secret_key,
                 const std::string& region, const std::string& session_token)
    : Service(Config{EndpointFromEnvironment(), region,
                     Credentials{access_key, secret_key, session_token},
                     SignatureVersionFromEnvironment(), CaBundleFromEnvironment().path}) {}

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
  Result<Response> reply = Send(*session_, name_, std::move(call), false);
  if (!reply.ok()) {
    return reply.error();
  }
  return ParseListReply(reply->body);
}

Result<std::unique_ptr<io::Reader>> Bucket::GetReader(const std::string& key) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  Call call{"GET", key, {}, {}, nullptr, 0, nullptr};
  auto stream = Transport::Open(session_->transport, Prepare(*session_, name_, call));
  if (stream.ok() && RepeatInBucketRegion(*session_, name_, stream.value()->response(), call)) {
    stream = Transport::Open(session_->transport, Prepare(*session_, name_, std::move(call)));
  }
  if (!stream.ok()) {
    return stream.error();
  }
  if (!Succeeded(stream.value()->response())) {
    return ReplyError(stream.value()->response(), true);
  }
  return std::unique_ptr<io::Reader>(std::move(stream).value());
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
  // Exactly `length` bytes go out: a stream that ends sooner fails the put
  // (the service would wait for the rest for ever), and one that holds more
  // is not read past it (the rest would corrupt the connection).
  int64_t sent = 0;
  BodySource body = [&reader, &sent, length](char* buf, size_t size) -> Result<size_t> {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - sent));
    if (want == 0) {
      return want;
    }
    Result<size_t> n = reader.Read(buf, want);
    if (!n.ok()) {
      return n.error();
    }
    if (n.value() == 0) {
      return Errorf("the stream ended after %d of %d bytes", sent, length);
    }
    sent += static_cast<int64_t>(n.value());
    return n.value();
  };
  Call call{"PUT", key, {}, std::move(headers).value(), std::move(body), length, nullptr};
  return Send(*session_, name_, std::move(call), false).error();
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
  Result<Response> reply = Send(*session_, name_, std::move(call), false);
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

Result<bool> Bucket::Exists(const std::string& key) const {
  if (Error err = CheckKey(key)) {
    return err;
  }
  Call call{"HEAD", key, {}, {}, nullptr, 0, nullptr};
  Result<Response> reply = session_->transport->Perform(Prepare(*session_, name_, call));
  if (reply.ok() && RepeatInBucketRegion(*session_, name_, reply.value(), call)) {
    reply = session_->transport->Perform(Prepare(*session_, name_, std::move(call)));
  }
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

Result<std::vector<Part>> Multi::PutAll(const io::File& file, int64_t part_size) const {
  if (part_size <= 0) {
    return Errorf("invalid part size %d", part_size);
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return ErrnoError("stat", file.path(), errno);
  }
  const int64_t size = st.st_size;
  const Session& session = *bucket_.session_;
  std::vector<Part> parts;
  int64_t offset = 0;
  for (int number = 1; number == 1 || offset < size; ++number) {
    const int64_t length = std::min(part_size, size - offset);
    const int64_t end = offset + length;
    int64_t pos = offset;
    const int64_t start = offset;
    BodySource body = [&file, &pos, end](char* buf, size_t want) -> Result<size_t> {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end - pos));
      if (n == 0) {
        return n;
      }
      Result<size_t> got = file.ReadAt(buf, n, pos);
      if (!got.ok()) {
        return got.error();
      }
      if (got.value() == 0) {
        return Errorf("read %s: file ended at %d bytes", file.path(), pos);
      }
      pos += static_cast<int64_t>(got.value());
      return got.value();
    };
    Call call{"PUT",
              key_,
              {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}},
              {},
              std::move(body),
              length,
              [&pos, start] {
                pos = start;
                return true;
              }};
    Result<Response> reply = Send(session, bucket_.name(), std::move(call), false);
    if (!reply.ok()) {
      return reply.error();
    }
    std::string etag = reply->Header("Etag");
    if (etag.empty()) {
      return Errorf("the service returned no ETag for part %d", number);
    }
    parts.push_back(Part{number, etag, length});
    offset = end;
  }
  return parts;
}

Error Multi::Complete(const std::vector<Part>& parts) const {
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
  const Session& session = *bucket_.session_;
  Result<Response> reply = Send(session, bucket_.name(), std::move(call), false);
  if (!reply.ok()) {
    return reply.error();
  }
  // The service may report a failed assembly in the body of a 200 reply.
  if (ParseErrorReply(reply->body)) {
    return ReplyError(reply.value(), false);
  }
  return {};
}

Error Multi::Abort() const {
  Call call{"DELETE", key_, {{"uploadId", upload_id_}}, {}, nullptr, 0, nullptr};
  return Send(*bucket_.session_, bucket_.name(), std::move(call), false).error();
}

}  // namespace qrw::s3
