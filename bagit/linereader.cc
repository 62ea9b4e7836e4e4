/*
 * Splits a byte stream into lines by searching one buffer for line feeds and refilling it when
 * none is found. Next hands out views into that buffer and Fill moves its bytes, which is why a
 * line lasts only until the next call. Once done_ is set, each further call returns false.
 */
#include "bagit/linereader.h"

#include <cstring>

#include "platform/strformat.h"

namespace qrw::bagit {
namespace {

constexpr size_t kBufferSize = kMaxLineLength + 1;  // a full line and its line feed

std::string_view DropCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

LineReader::LineReader(io::Reader& src) : src_(src), buf_(new char[kBufferSize]) {}

// Moves the unconsumed bytes to the front and reads more behind them.
bool LineReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Next calls Fill only with less than a full buffer pending, so the room is never zero and a
  // count of 0 can stand for the end of the input.
  Result<size_t> n = src_.Read(buf_.get() + end_, kBufferSize - end_);
  if (!n.ok()) {
    error_ = n.error();
    return false;
  }
  if (n.value() == 0) {
    eof_ = true;
  }
  end_ += n.value();
  return true;
}

bool LineReader::Next() {
  if (done_) {
    return false;
  }
  ++lineNumber_;
  size_t scanned = start_;
  for (;;) {
    const char* from = buf_.get() + scanned;
    const void* lf = std::memchr(from, '\n', end_ - scanned);
    if (lf != nullptr) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
      line_ = DropCarriageReturn(std::string_view(buf_.get() + start_, at - start_));
      start_ = at + 1;
      return true;
    }
    if (eof_) {
      done_ = true;
      if (end_ > start_) {
        line_ = DropCarriageReturn(std::string_view(buf_.get() + start_, end_ - start_));
        start_ = end_;
        return true;
      }
      return false;
    }
    if (end_ - start_ >= kBufferSize) {
      done_ = true;
      error_ = Errorf("line %d is longer than %d bytes", lineNumber_, kMaxLineLength);
      return false;
    }
    // With start_ 100 and end_ 160, the 60 bytes already searched move to offset 0 and the search
    // resumes at 60.
    scanned = end_ - start_;  // offset after Fill moves the data to the front
    if (!Fill()) {
      done_ = true;
      return false;
    }
  }
}

}  // namespace qrw::bagit
