/*
 * Builds a failed Error that keeps the system error number beside its text.
 */
#include "platform/error.h"

#include <cstring>

namespace qrw {

Error ErrnoError(const std::string& op, const std::string& path, int errnum) {
  std::string text = op;
  // An empty path leaves just "op: reason".
  if (!path.empty()) {
    text += " " + path;
  }
  text += ": ";
  text += std::strerror(errnum);
  Error err(std::move(text));
  err.errnum_ = errnum;
  return err;
}

}  // namespace qrw
