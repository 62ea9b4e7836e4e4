// A fresh directory under $TMPDIR (or /tmp) for a test server's data and
// log, which the server removes when it stops.
#ifndef QRW_TESTING_SCRATCH_DIRECTORY_H_
#define QRW_TESTING_SCRATCH_DIRECTORY_H_

#include <string>

#include "platform/error.h"

namespace qrw::testing {

// Makes <tmp>/<prefix>-XXXXXX and returns its path.
Result<std::string> MakeScratchDirectory(const std::string& prefix);

}  // namespace qrw::testing

#endif  // QRW_TESTING_SCRATCH_DIRECTORY_H_
