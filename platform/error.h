// Error values. An operation that can fail returns an Error (or a Result<T>
// that holds a value or an Error); nothing is thrown across module boundaries.
//
// A default-constructed Error means success. A failed Error carries a message
// text, which is what "%v" prints (see strformat.h). The text may be empty.
//
//   Error err = DoThing();
//   if (err) { return err; }          // failed
//
//   Result<int> r = Parse(text);
//   if (!r.ok()) { return r.error(); }
//   use(r.value());
#ifndef QRW_PLATFORM_ERROR_H_
#define QRW_PLATFORM_ERROR_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrw {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A failure with the given message.
  static Error New(std::string message) { return Error(std::move(message)); }

  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when failed

  // The message text; empty for success.
  const std::string& message() const { return message_; }

  // The system error number behind a failure made by ErrnoError, else 0.
  int errnum() const { return errnum_; }

  friend Error ErrnoError(const std::string& op, const std::string& path, int errnum);

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
  int errnum_ = 0;
};

// A failure built from errno (or an explicit error number), with the
// platform's text for it, prefixed as the operating system's own tools do:
// "open /x/y: No such file or directory".
Error ErrnoError(const std::string& op, const std::string& path, int errnum);

// A list of independent problems, as returned by operations that gather them.
using ErrorList = std::vector<Error>;

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    assert(error_.failed());
  }

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace qrw

#endif  // QRW_PLATFORM_ERROR_H_
