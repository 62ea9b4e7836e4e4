// The ETag that S3 gives an object stored by multipart upload, recomputed
// from the object's bytes as they pass: the MD5 of the concatenated binary
// MD5s of its parts, in hex, then "-" and the number of parts
// ("9b2cf535f27731c974343645a3985328-3"). Checking a downloaded multipart
// object against its ETag needs the part size it was uploaded with (every
// part but the last has it); the service tells it by a HEAD of part 1.
#ifndef QRW_CORE_MULTIPARTETAG_H_
#define QRW_CORE_MULTIPARTETAG_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/digest.h"
#include "platform/io.h"

namespace qrw {

// The number of parts of a multipart ETag (without its quotes):
// 32 hex digits, "-", a whole number of at least 1. None for any other text.
std::optional<int64_t> MultipartEtagParts(const std::string& etag);

// Whether a part size fits an object of `size` bytes in `parts` parts:
// every part but the last is `part_size` long, the last at most that.
bool PartSizeFits(int64_t part_size, int64_t size, int64_t parts);

// Fed with an object's bytes in order, gives its multipart ETag for parts
// of `part_size` bytes.
class MultipartEtag : public io::Writer {
 public:
  explicit MultipartEtag(int64_t part_size) : part_size_(part_size) {}

  Error Write(const void* buf, size_t size) override;

  // "<hex>-<parts>" of everything written (an empty object is one empty
  // part). Once.
  std::string Finish();

 private:
  void EndPart();

  const int64_t part_size_;
  int64_t in_part_ = 0;  // bytes of the current part so far
  int64_t parts_ = 0;    // parts ended
  Digest part_{DigestAlgorithm::kMd5};
  Digest of_parts_{DigestAlgorithm::kMd5};
};

}  // namespace qrw

#endif  // QRW_CORE_MULTIPARTETAG_H_
