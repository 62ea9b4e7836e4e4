// Error values. An operation that can fail returns an Error (or a Result<T>
// that holds a value or an Error); nothing is thrown across module boundaries.
//
// A default-constructed Error means success. A failed Error carries a message
// text, which is what "%v" prints (see strformat.h). The text may be empty.
//
//   Error err = DoThing();
//   if (err.failed()) { return err; }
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

// What kind of failure an error is, set once where the failure is learnt, so
// that callers (the retry policy above all) tell failures apart without
// reading their text.
enum class ErrorKind {
  kOther,         // anything not named below (local I/O, a bad argument, ...)
  kTransient,     // the network failed, timed out or stalled; a body cut short
  kThrottled,     // the service asks for fewer requests (429, SlowDown)
  kServerError,   // the service failed (5xx, InternalError)
  kNotFound,      // the object or bucket does not exist
  kRefused,       // the service refused the request (4xx): trying again won't help
  kTls,           // certificate, TLS, URL or protocol failure: never repeated
  kInterrupted,   // the user interrupted the run
  kMismatch,      // the bytes are not the ones expected (digest, ETag, size)
  kUnreadable,    // a local file or folder could not be opened or read (I/O)
};

// Whether a new attempt may pass: transient, throttled and server errors.
constexpr bool Retryable(ErrorKind kind) {
  return kind == ErrorKind::kTransient || kind == ErrorKind::kThrottled ||
         kind == ErrorKind::kServerError;
}

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A failure with the given message.
  static Error New(std::string message) { return Error(std::move(message)); }
  // A failure of the given kind.
  static Error New(ErrorKind kind, std::string message) {
    Error err(std::move(message));
    err.kind_ = kind;
    return err;
  }

  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }

  // The message text; empty for success. An Error going away gives its
  // text up rather than copying it (a validator's report can run to
  // hundreds of megabytes).
  const std::string& message() const& { return message_; }
  std::string message() && { return std::move(message_); }

  // The system error number behind a failure made by ErrnoError, else 0.
  int errnum() const { return errnum_; }

  // The kind of failure; kOther for success and for errors made without one.
  ErrorKind kind() const { return kind_; }
  // The same failure with its kind set (a success stays a success).
  Error WithKind(ErrorKind kind) const& {
    Error err = *this;
    if (err.failed_) err.kind_ = kind;
    return err;
  }
  // What the other side said of the failure, where callers must tell such
  // answers apart. The HTTP status and S3 error code of a request the
  // service refused: 0 and "" for every other failure (a reply without a
  // code has its status only). Errorf keeps them for an error whose message
  // it shows.
  int http_status() const { return http_status_; }
  const std::string& s3_code() const { return s3_code_; }
  // A cause the transport names (s3/transport.h: an untrusted certificate,
  // a failed handshake, an empty reply); "" when it named none.
  const std::string& transport_cause() const { return transport_cause_; }
  // The same failure with the service's reply status and code set.
  Error WithReply(int http_status, std::string s3_code) const& {
    Error err = *this;
    if (err.failed_) {
      err.http_status_ = http_status;
      err.s3_code_ = std::move(s3_code);
    }
    return err;
  }
  // The same failure with the transport's cause set (a success stays one).
  Error WithTransportCause(std::string cause) const& {
    Error err = *this;
    if (err.failed_) err.transport_cause_ = std::move(cause);
    return err;
  }
  // The same failure (kind, error number, reply, cause) told by another
  // message.
  Error Retold(std::string message) const& {
    Error err = *this;
    if (err.failed_) err.message_ = std::move(message);
    return err;
  }
  // The same failure with `prefix` put before its message; kind, error
  // number, reply and cause kept.
  Error Prefixed(const std::string& prefix) const& {
    Error err = *this;
    if (err.failed_) err.message_ = prefix + err.message_;
    return err;
  }

  friend Error ErrnoError(const std::string& op, const std::string& path, int errnum);

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
  int errnum_ = 0;
  ErrorKind kind_ = ErrorKind::kOther;
  int http_status_ = 0;
  std::string s3_code_;
  std::string transport_cause_;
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
