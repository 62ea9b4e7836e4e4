// The S3 session and bucket handles: settings from the environment,
// listing, puts, HEADs and deletes.
#include "platform/s3/session.h"

#include <cerrno>
#include <cstdlib>

#include "platform/environment.h"
#include "platform/s3/bandwidth.h"
#include "platform/s3/put_body.h"
#include "platform/s3/request.h"
#include "platform/s3/trust.h"
#include "platform/s3/xml.h"
#include "platform/strformat.h"

namespace qrw::s3 {

using internal::Call;
using internal::CheckKey;
using internal::ContentMd5;
using internal::Exchange;
using internal::FileMd5;
using internal::ObjectHeaders;
using internal::PutBody;
using internal::ReplyError;
using internal::Send;
using internal::SendQuery;
using internal::SessionState;
using internal::Succeeded;

std::string EndpointFromEnvironment() {
  FirstSetting endpoint = FirstSetInEnvironment({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
  return endpoint.name != nullptr ? internal::NormalizeEndpoint(endpoint.value) : kDefaultEndpoint;
}

SignatureVersion SignatureVersionFromEnvironment() {
  const char* value = std::getenv("QRW_S3_SIGNATURE_VERSION");
  // Only the exact text "2" selects Version 2; a value such as "v2" gives Version 4.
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
  // strtol reports overflow through errno but does not clear it on success, so an older error
  // would make a good value look bad.
  errno = 0;
  long n = std::strtol(value, &end, 10);
  // Text left after the digits rejects the whole value, so "60s" gives the fallback and not 60.
  // The upper bound also keeps the cast to int from losing anything.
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
  // A value above the range is not cut to the limit: 100 gives 16, not 64.
  return n <= 64 ? n : kDefault;
}

// The environment is read once, while the Config is built; later changes to it do not reach this
// session or the handles taken from it.
Session::Session(const std::string& access_key, const std::string& secret_key,
                 const std::string& region, const std::string& session_token)
    : Session(Config{EndpointFromEnvironment(), region,
                     Credentials{access_key, secret_key, session_token},
                     SignatureVersionFromEnvironment(), CaBundleFromEnvironment().path,
                     TimeoutsFromEnvironment(), MaxAttemptsFromEnvironment()}) {}

Session::Session(Config config) : session_(std::make_shared<SessionState>(std::move(config))) {}

Bucket Session::GetBucket(const std::string& name) const { return Bucket(session_, name); }

// The reference points into the shared state, so it is valid only while some handle still holds
// that state.
const std::string& Session::endpoint() const { return session_->config.endpoint; }

Result<ListResp> Bucket::List(const std::string& prefix, const std::string& delimiter,
                              const std::string& marker, int64_t max_keys) const {
  QueryList query;
  if (!prefix.empty()) query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) query.emplace_back("delimiter", delimiter);
  if (!marker.empty()) query.emplace_back("marker", marker);
  query.emplace_back("max-keys", std::to_string(max_keys));
  // Names travel encoded, so that bytes XML cannot carry (a carriage return,
  // which XML makes a line feed) come through as themselves.
  query.emplace_back("encoding-type", "url");
  // The empty key addresses the bucket itself. SendQuery turns a reply outside 2xx into an error,
  // so ParseListReply is given only successful bodies.
  Result<Response> reply = SendQuery(*session_, name_, "GET", "", std::move(query));
  if (!reply.ok()) {
    return reply.error();
  }
  return ParseListReply(reply->body);
}

namespace {

// Builds a second SessionState from a copy of the settings instead of sharing the first. `stop`
// replaces the source's own flag even when it is null, so a handle detached from a detached one
// does not go on obeying the earlier flag.
std::shared_ptr<SessionState> detachedState(const SessionState& from,
                                            std::shared_ptr<const std::atomic<bool>> stop) {
  Config config = from.config;
  config.timeouts.stop = std::move(stop);
  auto state = std::make_shared<SessionState>(std::move(config));
  // Without this the new state would have to learn again which region each bucket lives in.
  state->regions = from.regions;
  return state;
}

}  // namespace

Session Session::Detached(std::shared_ptr<const std::atomic<bool>> stop) const {
  return Session(detachedState(*session_, std::move(stop)));
}

Bucket Bucket::Detached(std::shared_ptr<const std::atomic<bool>> stop) const {
  return Bucket(detachedState(*session_, std::move(stop)), name_);
}

// Checks the key and headers first, so that bad arguments fail before the reader is used. The body
// then passes through PutBody, which feeds the request, can rewind for a repeat and yields the MD5
// of what was sent. That MD5 is compared with the reply before the put counts as done, and *stored
// is written only on success.
Error Bucket::PutReader(const std::string& key, io::Reader& reader, int64_t length,
                        const std::string& content_type, const std::string& acl,
                        const Options& options, Stored* stored) const {
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  Result<HeaderList> headers = ObjectHeaders(content_type, acl, options, true);
  if (!headers.ok()) {
    return headers.error();
  }
  // Shared because the call's source and its rewind function both use the body, and it is asked
  // for its MD5 after the send.
  auto body = std::make_shared<PutBody>(reader, length);
  body->SetEndCheck(options.BeforeEnd);
  // An MD5 given in the options spares the extra pass over the file. When that pass fails, the put
  // ends here with nothing sent.
  if (options.ContentMD5.empty() && body->file() != nullptr) {
    Result<std::vector<uint8_t>> md5 = FileMd5(*body->file(), body->start(), length);
    if (!md5.ok()) {
      return md5.error();
    }
    body->SetMd5(md5.value());
    headers->emplace_back("Content-MD5", ContentMd5(md5.value()));
  }
  Call call{"PUT",  key,   {}, std::move(headers).value(), PutBody::Source(body),
            length, PutBody::Rewinder(body)};
  // The false says this is not a request for an existing object: a key that is not there yet is
  // normal for a put.
  Result<Response> reply = Send(*session_, name_, call, false);
  if (!reply.ok()) {
    return reply.error();
  }
  // Bytes that changed on the way are not kept.
  const std::string md5 = body->Md5Hex();
  if (Error mismatch = internal::CheckStoredMd5(reply.value(), md5, "the object");
      mismatch.failed()) {
    // The put fails whether or not the removal works; the message keeps the mismatch first and
    // says what became of the object.
    Error removed = Del(key);
    return removed.failed() ? Errorf("%v; removing the object failed: %v", mismatch, removed)
                   : Errorf("%v; the object was removed", mismatch);
  }
  if (stored != nullptr) {
    *stored = Stored{reply->Header("Etag"), md5};
  }
  return {};
}

Result<Response> Bucket::Head(const std::string& key, const HeaderList& headers) const {
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  return Send(*session_, name_, Call{"HEAD", key, {}, headers, nullptr, 0, nullptr}, true);
}

Result<Response> Bucket::HeadPart(const std::string& key, int part_number) const {
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  Call call{"HEAD", key, {{"partNumber", std::to_string(part_number)}}, {}, nullptr, 0, nullptr};
  // Exchange, unlike Send, returns a refusal as an ordinary reply, so the caller must test the
  // status before using the headers.
  return Exchange(*session_, name_, call);
}

Result<bool> Bucket::Exists(const std::string& key) const {
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  Call call{"HEAD", key, {}, {}, nullptr, 0, nullptr};
  // Exchange is used so that the status can be judged here; Send would already have made a 404 or
  // 403 an error.
  Result<Response> reply = Exchange(*session_, name_, call);
  if (!reply.ok()) {
    return reply.error();
  }
  if (Succeeded(reply.value())) {
    return true;
  }
  // S3 answers 403 instead of 404 for a missing key when the caller may not list the bucket, so
  // both give false. False therefore does not prove that the key is free. Another refusal, such as
  // a 500 that outlasts the repeats, is an error and not an answer.
  if (reply->status == 404 || reply->status == 403) {
    return false;
  }
  return ReplyError(reply.value(), true);
}

Error Bucket::Del(const std::string& key) const {
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  // An empty key would address the bucket itself, which is why CheckKey runs before this. S3 also
  // reports success for a key that does not exist, so a repeated delete does no harm.
  return SendQuery(*session_, name_, "DELETE", key, {}).error();
}

Error Bucket::DelIfMatch(const std::string& key, const std::string& etag) const {
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  // The ETag comes from the caller and goes out as a header value, so it is checked before the
  // request is built.
  if (Error err = internal::CheckHeader("If-Match", etag); err.failed()) {
    return err;
  }
  Call call{"DELETE", key, {}, {{"If-Match", etag}}, nullptr, 0, nullptr};
  // Exchange leaves 412 and 501 visible as statuses, since each needs its own handling below.
  Result<Response> reply = Exchange(*session_, name_, call);
  if (!reply.ok()) {
    return reply.error();
  }
  if (reply->status == 412) {
    // The text stays that of the refusal; only the kind changes, so that callers can tell a
    // replaced object from other failures.
    return ReplyError(reply.value(), true).WithKind(ErrorKind::kMismatch);
  }
  // A service that does not implement the condition says so; the caller's
  // check just before is then the one that holds.
  if (reply->status == 501) {
    return Del(key);
  }
  return Succeeded(reply.value()) ? Error() : ReplyError(reply.value(), true);
}

Error Bucket::PutBucket() const {
  // The empty key makes this a PUT of the bucket itself. It carries no body, so it names no
  // location for the new bucket.
  return SendQuery(*session_, name_, "PUT", "", {}).error();
}

}  // namespace qrw::s3
