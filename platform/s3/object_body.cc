// Reading an object's body, or a range of it, as a stream that continues
// where it stopped when its reply is cut short.
#include "platform/s3/object_body.h"

#include <memory>
#include <optional>

#include "platform/s3/session.h"
#include "platform/s3/request.h"
#include "platform/s3/retry.h"
#include "platform/strformat.h"

namespace qrw::s3 {

namespace {

using internal::Call;
using internal::CheckHeaders;
using internal::CheckKey;
using internal::Open;
using internal::ReplyError;
using internal::SessionState;
using internal::Succeeded;

// Whether a successful reply is the range from `offset` to `end` of the
// object's version `etag`. A peer (or a caching proxy) that ignores
// If-Match while the object is replaced answers with another ETag: that
// attempt fails, and may pass once the peer has caught up.
Error CheckRangeReply(const Response& reply, int64_t offset, int64_t end,
                      const std::string& etag) {
  // Content-Range: "bytes 100-199/200"; an open range need only start right.
  const std::string expected = end < 0 ? Sprintf("bytes %d-", offset)
                                       : Sprintf("bytes %d-%d/", offset, end - 1);
  if (reply.status != 206 || reply.Header("Content-Range").rfind(expected, 0) != 0) {
    return Error::New(ErrorKind::kMismatch,
                      Sprintf("the service did not give the object's bytes from %d", offset));
  }
  if (BareEtag(reply.Header("Etag")) != BareEtag(etag)) {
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
Result<std::unique_ptr<Transport::Stream>> OpenRange(const SessionState& session,
                                                     const std::string& bucket,
                                                     const std::string& key, int64_t offset,
                                                     int64_t end, const std::string& etag,
                                                     const HeaderList& extra, int limit) {
  const std::string range = end < 0 ? Sprintf("bytes=%d-", offset)
                                    : Sprintf("bytes=%d-%d", offset, end - 1);
  Call call{"GET", key, {}, {{"Range", range}, {"If-Match", QuotedEtag(etag)}}, nullptr, 0,
            nullptr};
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
// a changed object are never spliced in. Cuts and stalls count together
// against max_attempts until a continuation makes real progress (see
// RetryPolicy::kProgressBytes): a peer that gives a little on each
// connection and then stalls ends the body with an error.
// Offsets are the object's; a whole body starts at 0 and ends at its size
// (-1 while unknown), a range at its first byte and after its last.
class ObjectBody : public ObjectReader {
 public:
  ObjectBody(std::shared_ptr<SessionState> session, std::string bucket, std::string key,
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

  // A cut read and the continuations after it, until one makes real
  // progress, are one operation of the retry policy; each continuation is
  // one GET.
  Result<size_t> Read(void* buf, size_t size) override {
    if (error_.failed()) {
      return error_;  // sticky: every later read fails the same way
    }
    for (;;) {
      Result<size_t> n = stream_->Read(buf, size);
      if (n.ok() && (n.value() > 0 || end_ < 0 || offset_ >= end_)) {
        offset_ += static_cast<int64_t>(n.value());
        if (op_ && offset_ - resumedAt_ >= RetryPolicy::kProgressBytes) {
          op_.reset();  // real progress: the next cut starts a count of its own
        }
        return n;
      }
      // Cut short: by a failure, or by an end before the announced size.
      Error cut = n.ok() ? Errorf("reply body ended after %d of %d bytes", offset_ - start_,
                                  end_ - start_)
                               .WithKind(ErrorKind::kTransient)
                         : n.error();
      if (!op_) {
        op_.emplace(session_->policy.Begin());
      }
      for (;;) {
        if (etag_.empty() || size == 0 || !op_->Again(cut.kind())) {
          error_ = cut;
          return error_;
        }
        cut = Resume();
        if (cut.ok()) {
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
    resumedAt_ = offset_;
    return {};
  }

  std::shared_ptr<SessionState> session_;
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
  // The cuts since the last real progress, and where the last continuation
  // began.
  std::optional<RetryPolicy::Operation> op_;
  int64_t resumedAt_ = 0;
  Error error_;
};

}  // namespace

Result<std::unique_ptr<ObjectReader>> Bucket::GetObject(const std::string& key,
                                                        const HeaderList& headers) const {
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  if (Error err = CheckHeaders(headers); err.failed()) {
    return err;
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
  if (Error err = CheckKey(key); err.failed()) {
    return err;
  }
  if (offset < 0 || length <= 0 || etag.empty()) {
    return Errorf("invalid range of %d bytes at %d", length, offset);
  }
  if (Error err = CheckHeaders(headers); err.failed()) {
    return err;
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

Result<std::unique_ptr<io::Reader>> Bucket::GetReader(const std::string& key) const {
  Result<std::unique_ptr<ObjectReader>> object = GetObject(key);
  if (!object.ok()) {
    return object.error();
  }
  return std::unique_ptr<io::Reader>(std::move(object).value());
}

}  // namespace qrw::s3
