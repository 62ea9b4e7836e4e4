// The checks of a bag that BagIt itself requires beyond the repository's
// profile, for "qrw_validate --strict".
//
// The profile (bagreadresult.h) verifies one manifest, the first one the
// BagIt library finds. A strict check adds, for the bag directory that the
// profile read has just read:
//   - every other payload manifest (manifest-<algorithm>.txt, any algorithm)
//     and every tag manifest (tagmanifest-<algorithm>.txt) verified;
//   - every file under data/ listed in every payload manifest, and nothing
//     outside data/ listed in one;
//   - bagit.txt, when present, declaring BagIt-Version as <major>.<minor>
//     and Tag-File-Character-Encoding;
//   - Payload-Oxum in bag-info.txt, when present, of the form
//     "<octets>.<files>" and equal to the payload's octet and file counts.
// Its problems are appended to the profile's report in the same form:
//   " Manifest <name> cannot be read: <error>.\n"
//   " Payload file <path> is not listed in <manifest>.\n"
//   " Payload manifest <manifest> lists <path>, which is not in the data directory.\n"
//   " bagit.txt does not declare BagIt-Version.\n"
//   " BagIt-Version '<value>' in bagit.txt is not of the form <major>.<minor>.\n"
//   " bagit.txt does not declare Tag-File-Character-Encoding.\n"
//   " Payload-Oxum '<value>' in bag-info.txt is not of the form <octets>.<files>.\n"
//   " Payload-Oxum <value> does not match the payload: <n> octets in <m> files.\n"
//   "The following checksums of <manifest> could not be verified:\n"
//   "  <problem>.\n"                         (one per problem, as the profile's)
// Checksum problems also join result.ChecksumErrors.
#ifndef QRW_CORE_STRICTBAG_H_
#define QRW_CORE_STRICTBAG_H_

#include <string>

#include "core/bagreadresult.h"

namespace qrw {

// Runs the strict checks on the bag directory `bagDir`, whose profile read
// is `result` (its Files list the bag's entries), and appends every problem
// to result.ErrorMessage. Does nothing when the profile read could not list
// the bag (its report already says why). The bag is read from `contents`:
// the disk, or the image of a tarred bag.
void AddStrictBagProblems(const std::string& bagDir, BagReadResult& result,
                          const bagit::BagContents& contents = bagit::DiskContents());

}  // namespace qrw

#endif  // QRW_CORE_STRICTBAG_H_
