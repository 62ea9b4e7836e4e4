/*
 * Converts to NFC and classifies texts with ICU's normalizers. Both ToNfc and FormOf first pass
 * the text through Normalisable, and only then hand ICU a view of the bytes. An ICU failure is
 * never reported as such: it becomes an empty optional or kNeither.
 */
#include "platform/unicode/normalform.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include <limits>

#include "platform/utf8.h"

namespace qrw {
namespace {

// ICU replaces bad bytes with U+FFFD rather than refusing them, so they are
// refused here first; ICU counts lengths in int32_t.
bool Normalisable(std::string_view text) {
  return text.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()) &&
         IsValidUtf8(text);
}

icu::StringPiece Piece(std::string_view text) {
  // The narrowing cast relies on the caller having checked the length with Normalisable.
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

bool IsIn(const icu::Normalizer2* (*instance)(UErrorCode&), std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // A shared instance that ICU owns; it must not be deleted.
  const icu::Normalizer2* form = instance(status);
  if (U_FAILURE(status)) {
    return false;
  }
  const UBool in = form->isNormalizedUTF8(Piece(text), status);
  return U_SUCCESS(status) && in;
}

}  // namespace

std::optional<std::string> ToNfc(std::string_view text) {
  if (!Normalisable(text)) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  std::string out;
  // The length is only a capacity hint; the output may come out shorter or longer.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  nfc->normalizeUTF8(0, Piece(text), sink, nullptr, status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  return out;
}

NormalForm FormOf(std::string_view text) {
  if (!Normalisable(text)) {
    return NormalForm::kNeither;
  }
  // NFC is tried first because ASCII passes both tests and is to count as NFC.
  if (IsIn(&icu::Normalizer2::getNFCInstance, text)) {
    return NormalForm::kNfc;
  }
  if (IsIn(&icu::Normalizer2::getNFDInstance, text)) {
    return NormalForm::kNfd;
  }
  return NormalForm::kNeither;
}

const char* NormalFormName(NormalForm form) {
  switch (form) {
    case NormalForm::kNfc:
      return "NFC";
    case NormalForm::kNfd:
      return "NFD";
    case NormalForm::kNeither:
      break;
  }
  return "neither NFC nor NFD";
}

}  // namespace qrw
