// Unsigned integers in a variable number of bytes: seven bits a byte, the
// low bits first, the high bit of every byte but the last set. Small values,
// the common case in compact encodings, take one byte.
//
//   std::string out;
//   PutVarint(out, 300);       // two bytes
//   size_t at = 0;
//   uint64_t v = GetVarint(out, at);  // 300, at == 2
#ifndef QRW_PLATFORM_VARINT_H_
#define QRW_PLATFORM_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qrw {

// Inline, as decoding a long run of entries calls these for every field.

// Appends `v` to `out`.
inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The value encoded at in[at]; `at` moves past it. The encoding must be
// whole: nothing is checked, as the bytes are the caller's own.
inline uint64_t GetVarint(std::string_view in, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return v;
    }
  }
}

}  // namespace qrw

#endif  // QRW_PLATFORM_VARINT_H_
