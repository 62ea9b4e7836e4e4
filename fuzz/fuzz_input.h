// Shared helpers of the fuzz targets: the fuzzer's bytes as a text, and as
// a stream whose reads are cut short by an amount the input itself picks,
// so that the readers also meet short reads.
#ifndef QRW_FUZZ_FUZZ_INPUT_H_
#define QRW_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/io.h"

namespace qrw::fuzz {

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The input less its first byte, read at most 1 + (first byte) bytes at a
// time, or all at once when the first byte is 0xff.
inline io::StringReader ChoppedReader(const uint8_t* data, size_t size) {
  if (size == 0) {
    return io::StringReader("");
  }
  const size_t maxRead = data[0] == 0xff ? SIZE_MAX : size_t{1} + data[0];
  return io::StringReader(Text(data + 1, size - 1), maxRead);
}

}  // namespace qrw::fuzz

#endif  // QRW_FUZZ_FUZZ_INPUT_H_
