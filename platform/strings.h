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

}  // namespace qrw

#endif  // QRW_PLATFORM_STRINGS_H_
