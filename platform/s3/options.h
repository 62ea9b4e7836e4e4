// The optional settings of a put or a multipart start (Bucket::PutReader,
// Bucket::InitMulti).
//
// ContentMD5 and Meta bear the names the storage layer's callers know them
// by (qrw::S3Options in core/storage/s3client.h is this type): each
// becomes headers of the request as told below.
#ifndef QRW_PLATFORM_S3_OPTIONS_H_
#define QRW_PLATFORM_S3_OPTIONS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qrw::s3 {

// Metadata of an object: key -> values.
using Metadata = std::map<std::string, std::vector<std::string>>;

struct Options {
  std::string ContentMD5;        // "Content-MD5" when not empty
  std::optional<Metadata> Meta;  // each key k with values sent as "x-amz-meta-" + k
  // A put's check just before the last bytes of its body go: its error
  // stops the request short, so that the service stores nothing.
  std::function<Error()> BeforeEnd = nullptr;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_OPTIONS_H_
