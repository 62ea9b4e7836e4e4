// Message building with printf-style formats, the form in which every message
// text of the tools is written down.
//
// Verbs: %s a text, %d a decimal integer, %v a value in its default form (an
// Error prints as its message), %q a double-quoted text with Go-style escapes,
// %x lower-case hexadecimal (of an integer, or of every byte of a text or byte
// list), %c one character, %% a percent sign. A '-' flag left-aligns, a '0'
// flag pads numbers with zeros, and a width pads to at least that many bytes:
// "%-24s", "%-16d". A verb without an argument prints "%!v(MISSING)"; a
// width above 1,000,000 prints "%!(BADWIDTH)" and is ignored.
#ifndef QRW_PLATFORM_STRFORMAT_H_
#define QRW_PLATFORM_STRFORMAT_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace qrw {

// One argument of Sprintf: a text, a signed or unsigned integer, a floating
// point number, a character, a boolean or a byte list.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kChar, kBool, kBytes };

  FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  FormatArg(const char* text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  FormatArg(const Error& err) : kind_(Kind::kText), text_(err.message()) {}  // NOLINT
  FormatArg(char c) : kind_(Kind::kChar), signed_(static_cast<unsigned char>(c)) {}  // NOLINT
  FormatArg(bool b) : kind_(Kind::kBool), signed_(b ? 1 : 0) {}  // NOLINT
  FormatArg(double d) : kind_(Kind::kFloat), float_(d) {}  // NOLINT
  FormatArg(std::span<const uint8_t> bytes)  // NOLINT
      : kind_(Kind::kBytes), bytes_(bytes) {}
  FormatArg(const std::vector<uint8_t>& bytes)  // NOLINT
      : kind_(Kind::kBytes), bytes_(bytes) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  FormatArg(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      signed_ = static_cast<int64_t>(n);
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = static_cast<uint64_t>(n);
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t as_signed() const { return signed_; }
  uint64_t as_unsigned() const { return unsigned_; }
  double as_float() const { return float_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  std::span<const uint8_t> bytes_;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FormatArg(args)...});
}

namespace strformat_internal {
// The first cause among the arguments that are errors goes with the
// message that shows them.
inline void KeepCause(Error& err, const Error& shown) {
  if (err.s3_code().empty() && err.http_status() == 0) {
    err = err.WithReply(shown.http_status(), shown.s3_code());
  }
  if (err.transport_cause().empty()) {
    err = err.WithTransportCause(shown.transport_cause());
  }
}
template <typename T>
void KeepCause(Error&, const T&) {}
}  // namespace strformat_internal

// An Error whose message is the formatted text. Its kind is kOther; the
// reply and cause of an error among the arguments are kept
// (Error::http_status, s3_code, transport_cause).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  Error err = Error::New(SprintfArgs(format, {FormatArg(args)...}));
  (strformat_internal::KeepCause(err, args), ...);
  return err;
}

// The text in double quotes, with Go-style escapes (%q).
std::string Quote(std::string_view text);

// Lower-case hexadecimal of every byte.
std::string HexEncode(std::span<const uint8_t> bytes);

}  // namespace qrw

#endif  // QRW_PLATFORM_STRFORMAT_H_
