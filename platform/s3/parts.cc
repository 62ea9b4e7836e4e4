// The layout a file is sent in as parts, and the ETag the parts make.
#include "platform/s3/parts.h"

#include <algorithm>

#include "platform/digest.h"

namespace qrw::s3 {

int64_t PartCount(int64_t size, int64_t part_size) {
  // Adding part_size - 1 rounds the division up: 1000 bytes in parts of 400 give 1399 / 400 = 3. A
  // part size of zero or less yields 0 before any division.
  return part_size <= 0 ? 0 : std::max<int64_t>(1, (size + part_size - 1) / part_size);
}

int64_t FittingPartSize(int64_t size, int64_t wanted) {
  constexpr int64_t kMiB = 1 << 20;
  if (wanted > 0 && PartCount(size, wanted) <= kMaxParts) {
    return wanted;
  }
  const int64_t least = (size + kMaxParts - 1) / kMaxParts;  // bytes a part must hold
  // Rounding up to whole MiB only enlarges the part, so the count stays within kMaxParts: 5 TiB
  // needs 549,755,814 bytes a part, which becomes 525 MiB and 9,987 parts.
  return std::max<int64_t>(1, (least + kMiB - 1) / kMiB) * kMiB;
}

void MultipartEtagBuilder::AddPart(std::span<const uint8_t> md5) {
  of_parts_.Update(md5.data(), md5.size());
  ++parts_;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool MultipartEtagBuilder::AddPartHex(const std::string& md5) {
  uint8_t bytes[16];
  if (md5.size() != 2 * sizeof bytes) return false;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    const int high = hexDigit(md5[2 * i]);
    const int low = hexDigit(md5[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // Reached only once all 16 bytes are decoded, so a bad digit leaves digest and count untouched.
  AddPart(bytes);
  return true;
}

std::string MultipartEtagBuilder::Finish() {
  return of_parts_.FinishHex() + "-" + std::to_string(parts_);
}

std::string MultipartUploadEtag(const std::vector<Part>& parts) {
  MultipartEtagBuilder etag;
  for (const Part& part : parts) {
    if (!etag.AddPartHex(part.md5)) return "";
  }
  // An empty list skips the loop and gives an ETag ending in "-0", not "".
  return "\"" + etag.Finish() + "\"";
}

}  // namespace qrw::s3
