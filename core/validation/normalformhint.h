// A hint for the report of a bag whose manifest and data directory write a
// name in different Unicode normalisation forms (a bag made on one system,
// copied on another, may show "café" as one code point in the manifest and
// as "e" and a combining accent on disk). The profile then reports the
// listed file as missing and, strictly, the file on disk as unlisted; the
// hint says that the two are one name. It changes no verdict.
#ifndef QRW_CORE_VALIDATION_NORMALFORMHINT_H_
#define QRW_CORE_VALIDATION_NORMALFORMHINT_H_

#include <string>
#include <vector>

#include "bagit/manifest.h"

namespace qrw {

// One line for each path that the manifest `manifestName` lists (its
// `entries`, paths as written) and `files` lacks, when a payload file of
// `files` (the bag's entries, payload files as "data/...") that the
// manifest does not list is the same name in NFC:
//   " <path> in <manifest> and <file> in the data directory differ only in
//   their Unicode normalisation form (<form of path> and <form of file>).\n"
// (one line; the forms are "NFC", "NFD" or "neither NFC nor NFD"), in the
// manifest's path order. "" when the bag has no such pair, and at once when
// no payload file name is outside ASCII.
std::string NormalFormHints(const std::string& manifestName, const bagit::ManifestEntries& entries,
                            const std::vector<std::string>& files);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_NORMALFORMHINT_H_
