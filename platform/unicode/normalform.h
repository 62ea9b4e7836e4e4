// Unicode normalisation of UTF-8 texts, by ICU: the composed form (NFC)
// that most systems write, and the decomposed form (NFD) that some file
// systems and tools give names in. Two names that differ only in their form
// show the same characters.
//
//   if (ToNfc(a) == ToNfc(b) && a != b) { /* the same name, other forms */ }
//
// Kept apart from the platform library so that only the programs that
// compare names this way load ICU.
#ifndef QRW_PLATFORM_UNICODE_NORMALFORM_H_
#define QRW_PLATFORM_UNICODE_NORMALFORM_H_

#include <optional>
#include <string>
#include <string_view>

namespace qrw {

// `text` in NFC, or nothing when it is not valid UTF-8 (or ICU fails).
std::optional<std::string> ToNfc(std::string_view text);

enum class NormalForm {
  kNfc,      // composed (an ASCII text is in both forms; it counts as this)
  kNfd,      // decomposed, and not composed
  kNeither,  // mixed, or not valid UTF-8
};
NormalForm FormOf(std::string_view text);
// "NFC", "NFD" or "neither NFC nor NFD".
const char* NormalFormName(NormalForm form);

}  // namespace qrw

#endif  // QRW_PLATFORM_UNICODE_NORMALFORM_H_
