// UTF-8 well-formedness, as Unicode defines it: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated
// sequence. Bytes are judged only; nothing is decoded or normalised.
//
//   if (!IsValidUtf8(name)) report(EscapeInvalidUtf8(name));
#ifndef QRW_PLATFORM_UTF8_H_
#define QRW_PLATFORM_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qrw {

// The length of the well-formed sequence that starts `text` (1 to 4), or 0
// when its first byte does not start one (or `text` is empty).
size_t Utf8SequenceLength(std::string_view text);

// The offset of the first byte that is not part of a well-formed sequence,
// or std::string_view::npos when `text` is valid UTF-8.
size_t FirstInvalidUtf8(std::string_view text);
inline bool IsValidUtf8(std::string_view text) {
  return FirstInvalidUtf8(text) == std::string_view::npos;
}

// `text` with every byte outside a well-formed sequence written as \xNN
// (upper-case hex), and every backslash as \\, so that the result is valid
// UTF-8 and still shows where the bad bytes were.
std::string EscapeInvalidUtf8(std::string_view text);

}  // namespace qrw

#endif  // QRW_PLATFORM_UTF8_H_
