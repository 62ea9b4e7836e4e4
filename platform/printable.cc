/*
 * Rewrites a byte string so that it fits on one terminal line. Both public functions run the same
 * left-to-right scan and differ only in whether a backslash is doubled. ASCII bytes are decided
 * one at a time; from 0x80 up a whole UTF-8 sequence is measured first, then copied as it is or
 * escaped byte by byte.
 */
#include "platform/printable.h"

#include <cstddef>
#include <cstdint>

#include "platform/utf8.h"

namespace qrw {
namespace {

bool IsC1Control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<uint8_t>(sequence[0]) == 0xc2 &&
         static_cast<uint8_t>(sequence[1]) <= 0x9f;
}

void AppendHex(std::string& out, uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

void AppendAscii(std::string& out, char c, bool doubleBackslash) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\\': out += doubleBackslash ? "\\\\" : "\\"; return;
    default: break;
  }
  const auto byte = static_cast<uint8_t>(c);
  if (byte < 0x20 || byte == 0x7f) {
    AppendHex(out, byte);
  } else {
    out += c;
  }
}

std::string Escaped(std::string_view name, bool doubleBackslash) {
  std::string out;
  out.reserve(name.size());
  size_t at = 0;
  while (at < name.size()) {
    if (static_cast<uint8_t>(name[at]) < 0x80) {
      AppendAscii(out, name[at], doubleBackslash);
      at++;
      continue;
    }
    const size_t length = Utf8SequenceLength(name.substr(at));
    const std::string_view sequence = name.substr(at, length);
    // A length of 0 means no well-formed sequence starts here: one byte is escaped and the scan
    // resumes at the next, so a cut-off e2 82 takes two rounds. A C1 control has both its bytes
    // escaped.
    if (length == 0 || IsC1Control(sequence)) {
      const size_t bytes = length == 0 ? 1 : length;
      for (size_t i = 0; i < bytes; i++) {
        AppendHex(out, static_cast<uint8_t>(name[at + i]));
      }
      at += bytes;
    } else {
      out += sequence;
      at += length;
    }
  }
  return out;
}

}  // namespace

std::string PrintableName(std::string_view name) { return Escaped(name, true); }

std::string PrintableText(std::string_view text) { return Escaped(text, false); }

}  // namespace qrw
