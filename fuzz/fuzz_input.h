// Shared helpers of the fuzz targets: the fuzzer's bytes as a text, and as
// a stream whose reads are cut short by an amount the input itself picks,
// so that the readers also meet short reads; a finding's abort, and whole
// files read and written for targets that work on files.
#ifndef QRW_FUZZ_FUZZ_INPUT_H_
#define QRW_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// A finding: says what, naming the target, and aborts so that the fuzzer
// keeps the input.
[[noreturn]] inline void Fail(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::abort();
}

// The bytes of the file at `path` ("" when it cannot be read).
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` as the whole file at `path`; false when it could not.
inline bool WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good();
}

}  // namespace qrw::fuzz

#endif  // QRW_FUZZ_FUZZ_INPUT_H_
