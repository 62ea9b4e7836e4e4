#include "platform/printable.h"

#include <cstddef>
#include <cstdint>

namespace qrw {
namespace {

// The length of the well-formed UTF-8 sequence of two or more bytes that
// starts at `at`, or 0 when there is none there (a stray continuation byte,
// an overlong form, a surrogate, a code point above U+10FFFF, a cut-off
// sequence).
size_t MultiByteLength(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  uint8_t low = 0x80;  // the range of the second byte
  uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (at + length > s.size() || byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (size_t i = 2; i < length; i++) {
    if ((byte(at + i) & 0xc0) != 0x80) {
      return 0;
    }
  }
  return length;
}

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

void AppendAscii(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  const auto byte = static_cast<uint8_t>(c);
  if (byte < 0x20 || byte == 0x7f) {
    AppendHex(out, byte);
  } else {
    out += c;
  }
}

}  // namespace

std::string PrintableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t at = 0;
  while (at < name.size()) {
    if (static_cast<uint8_t>(name[at]) < 0x80) {
      AppendAscii(out, name[at]);
      at++;
      continue;
    }
    const size_t length = MultiByteLength(name, at);
    const std::string_view sequence = name.substr(at, length);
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

}  // namespace qrw
