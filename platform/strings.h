// Small text helpers.
#ifndef QRW_PLATFORM_STRINGS_H_
#define QRW_PLATFORM_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace qrw {

// The pieces of `text` between the separators, empty ones included: "" gives
// one empty piece, "a/" the pieces "a" and "", "a..b" split at '.' three
// pieces. The pieces point into `text`.
std::vector<std::string_view> SplitAll(std::string_view text, char separator);

// `text` with the ASCII letters A to Z in lower case; other bytes as they are.
std::string AsciiLower(std::string_view text);

// Replaces every `from` in `text` by `to`, in one pass; with a `to` no
// longer than `from`, in place, so that a text of hundreds of megabytes is
// neither copied nor moved once per replacement.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace qrw

#endif  // QRW_PLATFORM_STRINGS_H_
