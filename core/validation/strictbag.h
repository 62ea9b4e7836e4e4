// The checks of a bag that BagIt itself requires beyond the repository's
// profile, for "qrw_validate --strict".
//
// The profile (bagreadresult.h) verifies one manifest, the first one the
// BagIt library finds. A strict check adds, for the bag directory that the
// profile read has just read:
//   - every other payload manifest (manifest-<algorithm>.txt, any algorithm)
//     and every tag manifest (tagmanifest-<algorithm>.txt) verified;
//   - every file under data/ listed in every payload manifest, and nothing
//     outside data/ listed in one (paths read as BagIt writes them, %0A,
//     %0D and %25 decoded: bagit::DecodeBagItPath);
//   - bagit.txt, when present, declaring BagIt-Version as <major>.<minor>
//     and Tag-File-Character-Encoding, and not beginning with a byte-order
//     mark (other tag files may; their text is read as bytes, the mark
//     included, and only manifests drop it);
//   - Payload-Oxum in bag-info.txt, when present, of the form
//     "<octets>.<files>" and equal to the payload's octet and file counts;
//   - every line of every manifest verifying: a path listed twice with
//     different checksums (not merely in another letter case) is a problem
//     (without --strict the later line simply replaces the earlier);
//   - fetch.txt, when present, made of "<URL> <LENGTH> <PATH>" lines
//     (bagit/fetchfile.h), each path inside data/ and each listed file
//     (its path decoded as above) in the bag: a file still to be fetched
//     leaves the bag incomplete;
//   - the text of the top-level tag files ("*.txt": bagit.txt always, the
//     others, manifests and fetch.txt among them, unless bagit.txt declares
//     an encoding other than UTF-8) valid UTF-8, which covers the paths the
//     manifests list, and (unless so) every file name in the bag too.
// Its problems are appended to the profile's report in the same form:
//   " Manifest <name> cannot be read: <error>.\n"
//   " Payload file <path> is not listed in <manifest>.\n"
//   " Payload manifest <manifest> lists <path>, which is not in the data directory.\n"
//   " bagit.txt begins with a byte-order mark, which BagIt does not allow there.\n"
//   " bagit.txt does not declare BagIt-Version.\n"
//   " BagIt-Version '<value>' in bagit.txt is not of the form <major>.<minor>.\n"
//   " bagit.txt does not declare Tag-File-Character-Encoding.\n"
//   " Payload-Oxum '<value>' in bag-info.txt is not of the form <octets>.<files>.\n"
//   " Payload-Oxum <value> does not match the payload: <n> octets in <m> files.\n"
//   " Manifest <manifest> lists <path> <n> times with different checksums (<sum>, <sum>).\n"
//   "The following checksums of <manifest> could not be verified:\n"
//   "  <problem>.\n"                         (one per problem, as the profile's)
//   " <path> in <manifest> and <file> in the data directory differ only in
//    their Unicode normalisation form (<form> and <form>).\n"  (normalformhint.h)
//   " bagit.txt does not declare BagIt-Version.\n"   (and the other lines above)
//   " fetch.txt line <n> <what is wrong>.\n"     (bagit/fetchfile.h's texts)
//   " fetch.txt lists <path>, which is not in the bag: the bag is incomplete.\n"
//   " File name <path> is not valid UTF-8.\n"
//   " Tag file <name> is not valid UTF-8, first at line <n>: <line>.\n"
// in that order: each manifest's lines (in listing order), then bagit.txt,
// Payload-Oxum, fetch.txt and the encodings. Texts taken from the bag are
// shown with their bytes that are not UTF-8 as \xNN (platform/utf8.h), and a
// long line cut short, so that the report stays readable.
// Checksum problems also join result.ChecksumErrors.
//
// The checks that need no bag directory are functions of what was read
// (the text of fetch.txt, a manifest's entries, the bag's file list), so
// that a bag streamed from a tar file gets the same report.
#ifndef QRW_CORE_VALIDATION_STRICTBAG_H_
#define QRW_CORE_VALIDATION_STRICTBAG_H_

#include <string>
#include <string_view>
#include <vector>

#include "bagit/manifest.h"
#include "core/validation/bagreadresult.h"
#include "platform/io.h"

namespace qrw {

// Runs the strict checks on the bag directory `bagDir`, whose profile read
// is `result` (its Files list the bag's entries), and appends every problem
// to result.ErrorMessage. Does nothing when the profile read could not list
// the bag (its report already says why). The bag is read from `contents`:
// the disk, or the image of a tarred bag.
// With `kept`, digests that the profile read kept for the other manifests
// (ReadBag's keepForOthers) are taken from there instead of read again.
void AddStrictBagProblems(const std::string& bagDir, BagReadResult& result,
                          const bagit::BagContents& contents = bagit::DiskContents(),
                          bagit::ManifestDigests* kept = nullptr);

// The algorithms (lower-case BagIt names) of the payload manifests at the
// top of the bag folder `bagDir` on disk, those the strict checks verify
// besides the profile's: for ReadBag's keepForOthers.
std::vector<std::string> PayloadManifestAlgorithms(const std::string& bagDir);

// The fetch.txt lines of the report for the text `fetchText`, given the
// bag's entries `files` (relative to the bag, payload files as "data/...").
std::string FetchFileProblems(std::string_view fetchText, const std::vector<std::string>& files);

// The report's lines for the conflicting repeated lines of the manifest
// `name`, whose entries were read (bagit::parseManifestData) as `entries`.
std::string ConflictingLineProblems(const std::string& name,
                                    const bagit::ManifestEntries& entries);

// The report's lines for the entries of `files` that are not valid UTF-8.
std::string FileNameEncodingProblems(const std::vector<std::string>& files);

// The report's line for the tag file `name` whose text is `text`, when it
// is not valid UTF-8 ("" otherwise). The text is read a line at a time.
std::string TagFileEncodingProblem(const std::string& name, io::Reader& text);
std::string TagFileEncodingProblem(const std::string& name, std::string_view text);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_STRICTBAG_H_
