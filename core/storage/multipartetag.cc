/*
 * Narrows down the part sizes an object may have been uploaded with, and hashes its bytes cut at
 * such sizes. The part count read from an ETag and the object's size limit the candidates, each of
 * which must pass the same fit test. While hashing, the number of parts already ended also selects
 * the size of the current one, so bytes must arrive in order and Finish comes last.
 */
#include "core/storage/multipartetag.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/s3/parts.h"

namespace qrw {

std::optional<int64_t> MultipartEtagParts(const std::string& etag) {
  constexpr size_t kHexDigits = 32;
  // The first character that is no hex digit must be the dash at index 32; the length test leaves
  // at least one character after it.
  if (etag.size() < kHexDigits + 2 || etag[kHexDigits] != '-' ||
      etag.find_first_not_of("0123456789abcdefABCDEF") != kHexDigits) {
    return std::nullopt;
  }
  const std::string count = etag.substr(kHexDigits + 1);
  // Nine digits at most keep the conversion within range, and refusing a leading zero also refuses
  // a count of 0.
  if (count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos ||
      count[0] == '0') {
    return std::nullopt;
  }
  return std::strtoll(count.c_str(), nullptr, 10);
}

bool PartSizeFits(int64_t part_size, int64_t size, int64_t parts) {
  if (part_size <= 0 || parts < 1 || size < 0) {
    return false;
  }
  if (parts == 1) {
    return part_size == size;
  }
  // Dividing first keeps the product below from overflowing.
  if (parts - 1 > size / part_size) {  // the parts before the last alone exceed the size
    return false;
  }
  const int64_t before_last = part_size * (parts - 1);
  // The last part must hold 1 to `part_size` bytes: with parts of 5 in 3 parts, size 12 leaves 2
  // and fits, 10 leaves none, 16 leaves 6.
  return before_last < size && size - before_last <= part_size;
}

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The sizes common tools use, in the order they are tried.
std::vector<int64_t> commonPartSizes(int64_t size) {
  constexpr int64_t kMostParts = 10000;
  std::vector<int64_t> sizes;
  for (int64_t base : {5 * kMiB, 8 * kMiB}) {
    int64_t p = base;
    while (size / p + (size % p != 0) > kMostParts) {
      p *= 2;
    }
    sizes.push_back(p);
  }
  for (int64_t p : {15 * kMiB, 16 * kMiB, 64 * kMiB, 100 * kMiB, s3::kPartSize, 1024 * kMiB}) {
    sizes.push_back(p);
  }
  return sizes;
}

// Every whole number of MiB that fits, when there are few: those from the
// smallest that could (the size shared out over the parts) upwards.
std::vector<int64_t> wholeMibPartSizes(int64_t size, int64_t parts) {
  std::vector<int64_t> sizes;
  const int64_t share = size / parts + (size % parts != 0);  // no part can be smaller
  // For 100 MiB in 15 parts the share is about 6.67 MiB, rounded up to 7; 8 MiB fails, as 14 such
  // parts already exceed the object.
  const int64_t smallest = (share + kMiB - 1) / kMiB * kMiB;
  for (int64_t p = std::max(smallest, kMiB); PartSizeFits(p, size, parts); p += kMiB) {
    if (sizes.size() == kMaxWholeMibPartSizes) {
      return {};
    }
    sizes.push_back(p);
  }
  return sizes;
}

}  // namespace

std::vector<int64_t> CandidatePartSizes(int64_t size, int64_t parts, int64_t given) {
  // An empty object still gets size 1, since Write could never get past a part of size 0.
  if (parts == 1) {
    return {std::max<int64_t>(size, 1)};
  }
  if (parts < 1 || size < parts) {
    return {};
  }
  std::vector<int64_t> fitting;
  auto add = [&](int64_t p) {
    if (PartSizeFits(p, size, parts) &&
        std::find(fitting.begin(), fitting.end(), p) == fitting.end()) {
      fitting.push_back(p);
    }
  };
  add(given);
  for (int64_t p : commonPartSizes(size)) {
    // A given size that fits takes one of these places, leaving two for the common sizes.
    if (fitting.size() < kMaxCommonPartSizes) add(p);
  }
  for (int64_t p : wholeMibPartSizes(size, parts)) {
    add(p);
  }
  return fitting;
}

int64_t MultipartEtag::PartSize() const {
  // Sizes {3, 5} give 3, then 5 for every later part; the list needs at least one entry.
  const size_t at = std::min(static_cast<size_t>(etag_.parts()), part_sizes_.size() - 1);
  return part_sizes_[at];
}

Error MultipartEtag::Write(const void* buf, size_t size) {
  const char* data = static_cast<const char*>(buf);
  while (size > 0) {
    const size_t now = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(size), PartSize() - in_part_));
    part_.Update(data, now);
    in_part_ += static_cast<int64_t>(now);
    data += now;
    size -= now;
    // A full part is ended at once, so the next round always has room to take bytes.
    if (in_part_ == PartSize()) {
      EndPart();
    }
  }
  return {};
}

void MultipartEtag::EndPart() {
  etag_.AddPart(part_.Finish());
  in_part_ = 0;
}

std::string MultipartEtag::Finish() {
  // Ends a short last part, or the single empty part of an empty object; after an exact multiple
  // of the part size nothing is added.
  if (in_part_ > 0 || etag_.parts() == 0) {
    EndPart();
  }
  return etag_.Finish();
}

}  // namespace qrw
