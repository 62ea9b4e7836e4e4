// Hints for a bag that misses what the repository's profile needs and that
// a common tool leaves out by default: bagit-python (bagit.py) makes
// SHA-256 and SHA-512 manifests and no quarrow-info.txt. Each hint is one
// line that says what to do; none changes a verdict.
#ifndef QRW_CORE_VALIDATION_PROFILEHINTS_H_
#define QRW_CORE_VALIDATION_PROFILEHINTS_H_

#include <string>
#include <vector>

#include "core/validation/bagreadresult.h"

namespace qrw {

// "Hint: ..." lines (no line feeds) for the bag that `read` describes:
//   - no manifest-md5.txt: the repository needs one, and bagit.py makes it
//     with --md5 (naming the manifests the bag has instead);
//   - no quarrow-info.txt: the fields it must hold, Title and Access with
//     its allowed values.
std::vector<std::string> ProfileHints(const BagReadResult& read);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_PROFILEHINTS_H_
