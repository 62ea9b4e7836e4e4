// Names from a bucket or a command line made safe to write on one line of a
// terminal. A key may hold any byte a name can: a line feed would split a
// listing row in two, and an escape sequence would be obeyed by the
// terminal instead of shown.
#ifndef QRW_PLATFORM_PRINTABLE_H_
#define QRW_PLATFORM_PRINTABLE_H_

#include <string>
#include <string_view>

namespace qrw {

// `name` with every byte that a terminal would not show as itself written
// as an escape: "\n", "\t" and "\r" for those three, "\xHH" (two lower-case
// hexadecimal digits) for the other C0 controls, DEL, the UTF-8 forms of
// the C1 controls (U+0080 to U+009F, both bytes) and each byte that is not
// part of well-formed UTF-8. A backslash is written "\\", so that every
// output stands for exactly one name. Other text, UTF-8 letters included,
// is unchanged: a name without any of these bytes comes back as it is.
std::string PrintableName(std::string_view name);

// A message that may hold names or a peer's words made safe for one line of
// a terminal: escaped as PrintableName escapes, but a backslash stays as it
// is, so that the names in it already made printable come out unchanged.
std::string PrintableText(std::string_view text);

}  // namespace qrw

#endif  // QRW_PLATFORM_PRINTABLE_H_
