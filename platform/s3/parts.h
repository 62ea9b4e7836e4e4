// The parts of a multipart upload: a part as sent or stored, an unfinished
// upload as the service lists it, the layout a file is sent in, S3's bounds
// on it, and the ETag the parts make together. multipart.h sends them.
#ifndef QRW_PLATFORM_S3_PARTS_H_
#define QRW_PLATFORM_S3_PARTS_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace qrw::s3 {

struct Part {
  int number = 0;
  std::string etag;
  int64_t size = 0;
  std::string md5 = {};  // of the bytes sent, in hex
};

// An unfinished multipart upload, as the service lists it.
struct Upload {
  std::string key;
  std::string upload_id;
  std::string initiated;  // the service's timestamp (ISO 8601, UTC)
};

// The number of parts of `part_size` bytes (the last one shorter) that a
// file of `size` bytes is sent in: an empty file is one empty part.
int64_t PartCount(int64_t size, int64_t part_size);

// S3's bounds: the most parts of one multipart upload, and the largest
// object (5 TiB).
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int64_t kMaxObjectSize = int64_t{5} << 40;
// The most pages a listing of one key's unfinished uploads may take.
inline constexpr int kMaxUploadPages = 100;

// The part size this system's own multipart uploads are sent in:
// 500,000,000 bytes (decimal, not 512 MiB). The partner upload asks for it,
// and a download that proves a multipart ETag tries it among the sizes
// uploads commonly use.
inline constexpr int64_t kPartSize = 500000000;

// The part size a file of `size` bytes is sent in when `wanted` is asked
// for: `wanted` when the file fits in kMaxParts parts of it, else the
// smallest whole number of MiB that does. The same file always gets the
// same layout, so an upload continued in another run finds its parts.
int64_t FittingPartSize(int64_t size, int64_t wanted);

// The ETag S3 gives an object stored by multipart upload, built from its
// parts' MD5s in part order: the MD5 of the parts' binary MD5s one after
// the other, in hex, "-", the number of parts
// ("9b2cf535f27731c974343645a3985328-3"). An upload builds it from the
// MD5s of the parts it sent; a download's check from the MD5 of each part
// it cuts from the bytes as they pass (MultipartEtag).
class MultipartEtagBuilder {
 public:
  // The next part's MD5, 16 bytes.
  void AddPart(std::span<const uint8_t> md5);
  // The next part's MD5 in hex (32 digits); false, adding nothing, for
  // any other text.
  bool AddPartHex(const std::string& md5);

  int64_t parts() const { return parts_; }

  // "<hex>-<parts>", without quotes, of the parts added. Once.
  std::string Finish();

 private:
  Digest of_parts_{DigestAlgorithm::kMd5};
  int64_t parts_ = 0;
};

// The ETag a multipart upload of these parts makes (with its quotes), from
// their MD5s (Part::md5); "" when one of them is no MD5.
std::string MultipartUploadEtag(const std::vector<Part>& parts);

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_PARTS_H_
