// A stretch of an object's bytes: [offset, offset + length). The ranges a
// large object is fetched in, the stretches of it a partial download holds,
// and what the fetch tells the partial download it has written are all
// such ranges.
#ifndef QRW_CORE_STORAGE_BYTERANGE_H_
#define QRW_CORE_STORAGE_BYTERANGE_H_

#include <cstdint>

namespace qrw {

struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;

  int64_t end() const { return offset + length; }
  bool operator==(const ByteRange&) const = default;
};

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_BYTERANGE_H_
