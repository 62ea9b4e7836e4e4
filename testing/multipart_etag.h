// The multipart ETag a test expects of content stored in parts: each part's
// MD5 handed to the builder that uploads and downloads use
// (s3::MultipartEtagBuilder, whose own test pins it to a known value).
// Without quotes. Header-only.
#ifndef QRW_TESTING_MULTIPART_ETAG_H_
#define QRW_TESTING_MULTIPART_ETAG_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"
#include "platform/s3/parts.h"

namespace qrw::testing {

// Of `content` stored in parts of the sizes given, in order.
inline std::string MultipartEtagOfParts(const std::string& content,
                                        const std::vector<size_t>& sizes) {
  s3::MultipartEtagBuilder etag;
  size_t at = 0;
  for (size_t size : sizes) {
    Digest part(DigestAlgorithm::kMd5);
    part.Update(std::string_view(content).substr(at, size));
    etag.AddPart(part.Finish());
    at += size;
  }
  return etag.Finish();
}

// Of `content` stored in parts of `part_size` bytes, the last one shorter.
inline std::string MultipartEtagOf(const std::string& content, size_t part_size) {
  std::vector<size_t> sizes;
  for (size_t at = 0; at < content.size(); at += part_size) {
    sizes.push_back(std::min(part_size, content.size() - at));
  }
  return MultipartEtagOfParts(content, sizes);
}

}  // namespace qrw::testing

#endif  // QRW_TESTING_MULTIPART_ETAG_H_
