// Reading a bag directory against the repository's BagIt profile.
//
// ReadBag opens the directory with the BagIt library and checks the profile:
// the files "bagit.txt", "quarrow-info.txt" and "manifest-md5.txt", a data
// directory holding at least one file, a Title tag, an Access (or Rights) tag
// with an allowed value, and the checksum of every file the manifest lists.
// It does not stop at the first problem: all of them go into one report in
// ErrorMessage, and a bag is valid exactly when that report is empty.
//
//   BagReadResult r = ReadBag("/bags/miami.my_archive");
//   if (!r.ErrorMessage.empty()) { /* r.ErrorMessage holds the report */ }
//
// The report is the tag part followed by the file and checksum part:
//   "Error reading tags from bag: <error>"   (a profile tag file is missing)
//   "In tag file, access (rights) value '<value>' is not valid.\n"
//   "Required field Title is missing from tag files bag-info.txt and
//    quarrow-info.txt.\n"
//   " Bag is missing bagit.txt file.\n"
//   " Bag is missing quarrow-info.txt file.\n"
//   " Bag is missing manifest-md5.txt file.\n"
//   " Bag's data directory is missing or empty.\n"
//   "The following checksums could not be verified:\n"
//   "  <problem>.\n"                            (one per manifest problem)
//   " <path> in <manifest> and <file> in the data directory differ only in
//    their Unicode normalisation form (<form> and <form>).\n"
//                                  (one line each; see normalformhint.h)
//   "The following tag files or manifests could not be read whole:\n"
//   "  <name> could not be read whole: <error>.\n"  (one per such file)
// The last part fails a bag whose tag file or manifest is no regular file,
// is a link out of the bag, or stops early (a read error, a line too long).
// When the library cannot open the bag at all, the report is
// "Error unpacking bag: <error>" alone; when it cannot list the bag's files,
// "Could not list bag files: <error> " alone.
#ifndef QRW_CORE_VALIDATION_BAGREADRESULT_H_
#define QRW_CORE_VALIDATION_BAGREADRESULT_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "bagit/bag.h"
#include "bagit/manifestdigests.h"
#include "platform/error.h"

namespace qrw {

class TarImage;

// One field of a profile tag file: the label exactly as written, the value
// with leading and trailing white space removed.
struct Tag {
  std::string Label;
  std::string Value;
};

// The allowed access values, in this order.
inline constexpr std::array<std::string_view, 3> AccessRights = {"consortia", "institution",
                                                                 "restricted"};

// The tag files of the profile, read in this order.
inline constexpr std::array<std::string_view, 3> kProfileTagFiles = {"bagit.txt", "bag-info.txt",
                                                                     "quarrow-info.txt"};

struct BagReadResult {
  std::string Path;                // the bag directory as passed to ReadBag
  std::vector<std::string> Files;  // the bag's entries, relative to Path
  std::string ErrorMessage;        // empty for a valid bag, else the report
  std::vector<Tag> Tags;           // every field of the profile tag files
  ErrorList ChecksumErrors;        // the manifest check's problems, in order
  // The report's lines of advice, each also in ErrorMessage where it
  // stands: names that differ only in their Unicode form, files a tar holds
  // in a form the repository does not unpack. Without the line feeds.
  std::vector<std::string> Hints;

  // Adds each line of `lines` (whole lines) to Hints; returns `lines`.
  std::string NoteHints(std::string lines);

  // The Value of the first tag whose label equals `tagLabel` when both are
  // lower-cased; "" when there is none.
  std::string TagValue(std::string_view tagLabel) const;
};

// Reads the bag directory `path` against the profile. Never fails otherwise:
// every problem ends up in ErrorMessage.
BagReadResult ReadBag(const std::string& path);
// The same, with a choice of what is kept. Without `keepChecksumErrors`,
// ChecksumErrors stays empty and the manifest's problems are in the report
// only: a manifest of a million missing files gives two million of them,
// which as error values would take more memory than the report itself.
// With `keepForOthers`, the large files the manifest check reads are also
// hashed by the algorithms named there, for the checks of the bag's other
// manifests (bagit/manifestdigests.h).
BagReadResult ReadBag(const std::string& path, bool keepChecksumErrors,
                      bagit::ManifestDigests* keepForOthers = nullptr);

// The same, reading the bag from `image`, that of a tarred bag
// (tarimage.h). The report then also holds, after the checksum lines, a line
// for each listed file that the tar holds only as a hard link or a GNU
// sparse entry, which unpacking skips:
//   "<path> is stored in the tar as a hard link, which the repository does
//    not unpack; make the tar with --hard-dereference\n"
//   "<path> is stored in the tar as a sparse file, which the repository does
//    not unpack; make the tar without --sparse\n"
BagReadResult ReadBag(const std::string& path, const TarImage& image, bool keepChecksumErrors);

// The tag step of ReadBag: appends every field of the profile tag files to
// result.Tags and adds the Title and Access problems to result.ErrorMessage.
// A profile tag file that was not loaded replaces ErrorMessage with
// "Error reading tags from bag: <error>" and ends the step at once.
void extractTags(const bagit::Bag& bag, BagReadResult& result);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_BAGREADRESULT_H_
