/*
 * Clears the process's dumpable flag through prctl, returning errno as an Error on failure.
 */
#include "platform/process.h"

#include <sys/prctl.h>

#include <cerrno>

namespace qrw {

Error MakeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return ErrnoError("prctl", "PR_SET_DUMPABLE", errno);
  }
  return Error();
}

}  // namespace qrw
