#include "platform/error.h"

#include <cstring>

namespace qrw {

Error ErrnoError(const std::string& op, const std::string& path, int errnum) {
  std::string text = op;
  if (!path.empty()) {
    text += " " + path;
  }
  text += ": ";
  text += std::strerror(errnum);
  return Error::New(std::move(text));
}

}  // namespace qrw
