// An object's body as a stream, as Bucket::GetObject and Bucket::GetRange
// (session.h) open it: continued where it stopped when its reply is cut
// short (object_body.cc).
#ifndef QRW_PLATFORM_S3_OBJECT_BODY_H_
#define QRW_PLATFORM_S3_OBJECT_BODY_H_

#include <cstdint>
#include <string>

#include "platform/io.h"
#include "platform/s3/transport.h"

namespace qrw::s3 {

// The most GETs that opening one object's body (or range) makes.
inline constexpr int kOpenAttempts = 5;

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

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_OBJECT_BODY_H_
