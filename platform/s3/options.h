// The optional settings of a put or a multipart start (Bucket::PutReader,
// Bucket::InitMulti).
#ifndef QRW_PLATFORM_S3_OPTIONS_H_
#define QRW_PLATFORM_S3_OPTIONS_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qrw::s3 {

struct Options {
  std::string content_md5;                                 // "Content-MD5" when not empty
  std::map<std::string, std::vector<std::string>> meta;   // "x-amz-meta-" + key: values
  // A put's check just before the last bytes of its body go: its error
  // stops the request short, so that the service stores nothing.
  std::function<Error()> before_end = nullptr;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_OPTIONS_H_
