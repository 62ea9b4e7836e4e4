// The layout a file is sent in as parts, and the ETag the parts make.
#include "platform/s3/parts.h"

#include <algorithm>

#include "platform/digest.h"

namespace qrw::s3 {

int64_t PartCount(int64_t size, int64_t part_size) {
  return part_size <= 0 ? 0 : std::max<int64_t>(1, (size + part_size - 1) / part_size);
}

int64_t FittingPartSize(int64_t size, int64_t wanted) {
  constexpr int64_t kMiB = 1 << 20;
  if (wanted > 0 && PartCount(size, wanted) <= kMaxParts) {
    return wanted;
  }
  const int64_t least = (size + kMaxParts - 1) / kMaxParts;  // bytes a part must hold
  return std::max<int64_t>(1, (least + kMiB - 1) / kMiB) * kMiB;
}

std::string MultipartUploadEtag(const std::vector<Part>& parts) {
  Digest md5(DigestAlgorithm::kMd5);
  for (const Part& part : parts) {
    for (size_t i = 0; i + 1 < part.md5.size(); i += 2) {
      const uint8_t byte = static_cast<uint8_t>(std::stoi(part.md5.substr(i, 2), nullptr, 16));
      md5.Update(&byte, 1);
    }
  }
  return "\"" + md5.FinishHex() + "-" + std::to_string(parts.size()) + "\"";
}

}  // namespace qrw::s3
