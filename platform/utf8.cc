/*
 * Judges UTF-8 by lead byte and permitted ranges, without decoding. Utf8SequenceLength holds the
 * rules; the other two functions step through a text by the lengths it returns and treat 0 as a
 * bad byte at that position.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace qrw {
namespace {

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) {
    return 1;
  }
  // The range the second byte must fall in narrows for the leads whose
  // shortest reading would be overlong, a surrogate or beyond U+10FFFF.
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII: C1 BF would be
  // U+007F.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 AF would be an overlong '/', so after E0 the second byte starts at A0.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before text[1] and the loop below, which index up to length - 1.
  if (text.size() < length) {
    return 0;
  }
  const auto second = static_cast<uint8_t>(text[1]);
  if (second < low || second > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(static_cast<uint8_t>(text[i]))) {
      return 0;
    }
  }
  return length;
}

size_t FirstInvalidUtf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    if (static_cast<uint8_t>(text[at]) < 0x80) {
      ++at;  // the common case, without the call
      continue;
    }
    const size_t length = Utf8SequenceLength(text.substr(at));
    if (length == 0) {
      return at;
    }
    at += length;
  }
  return std::string_view::npos;
}

std::string EscapeInvalidUtf8(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\\') {
      out += "\\\\";
      ++at;
      continue;
    }
    const size_t length = Utf8SequenceLength(text.substr(at));
    if (length > 0) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    // Only one byte is escaped before judging resumes at the next, so E2 82 followed by '(' gives
    // \xE2\x82( and keeps the parenthesis.
    const auto byte = static_cast<uint8_t>(text[at]);
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
    ++at;
  }
  return out;
}

}  // namespace qrw
