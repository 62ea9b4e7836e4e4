// Line-by-line reading of tag files and manifests through a fixed 64 KiB
// buffer: a line ends at a line feed, a carriage return right before it is
// dropped, and the last line needs no line feed. A line longer than
// kMaxLineLength bytes stops the reading with the error
// "line <n> is longer than 65535 bytes" (lines counted from 1), as does a
// read error.
#ifndef QRW_BAGIT_LINEREADER_H_
#define QRW_BAGIT_LINEREADER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace qrw::bagit {

// Longest line accepted, in bytes before the line feed.
inline constexpr size_t kMaxLineLength = 64 * 1024 - 1;

class LineReader {
 public:
  explicit LineReader(io::Reader& src);

  // Moves to the next line; false at the end of the input or on an error
  // (then error() says which).
  bool Next();
  // The current line, valid until the next call of Next.
  std::string_view line() const { return line_; }
  const Error& error() const { return error_; }

 private:
  bool Fill();

  io::Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last buffered byte
  int64_t lineNumber_ = 0;  // of the line being read
  bool eof_ = false;
  bool done_ = false;
  std::string_view line_;
  Error error_;
};

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_LINEREADER_H_
