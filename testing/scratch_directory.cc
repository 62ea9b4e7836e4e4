/*
 * Lets mkdtemp create a uniquely named directory; an empty TMPDIR counts as unset.
 */
#include "testing/scratch_directory.h"

#include <stdlib.h>

#include <cerrno>

namespace qrw::testing {

Result<std::string> MakeScratchDirectory(const std::string& prefix) {
  const char* tmp = ::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in dir itself, which then holds the real path.
  if (::mkdtemp(dir.data()) == nullptr) {
    return ErrnoError("mkdtemp", dir, errno);
  }
  return dir;
}

}  // namespace qrw::testing
