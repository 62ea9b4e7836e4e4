// BagIt manifests: for one digest algorithm, the checksum of every listed
// file of a bag, one "<checksum> <path>" line each, paths relative to the
// directory that holds the manifest ("data/..." for payload files).
//
//   ReadManifestResult r = ReadManifest("bag/manifest-md5.txt");
//   if (r.errors.empty()) {
//     ErrorList problems = r.manifest->RunChecksums();
//   }
#ifndef QRW_BAGIT_MANIFEST_H_
#define QRW_BAGIT_MANIFEST_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bagit/bagcontents.h"
#include "bagit/bagutil/checksum.h"
#include "bagit/manifestdigests.h"
#include "bagit/manifestentries.h"
#include "platform/error.h"
#include "platform/io.h"

namespace qrw::bagit {

// A text of problem messages shown as another: every `text` in a message
// becomes `shown`.
struct ShownAs {
  std::string text;
  std::string shown;
};

class Manifest {
 public:
  // The manifest file's path, lexically cleaned.
  std::string Name() const;

  // A fresh digest engine of the manifest's algorithm on every call.
  const HashFunc& hashFunc() const { return hash_func_; }

  // Checks every entry against its file (the directory of the manifest
  // joined with the entry's path), several files at a time on a pool of
  // about one thread per core. Problems of one entry stay together, in this
  // order:
  //   "File checksum <listed> is not valid for <path>:<computed>" when the
  //   sums differ (computed is empty when the file could not be read), then
  //   the open or read error.
  // Only regular files inside the bag are read: symbolic links are resolved
  // inside the manifest's directory, and one that leads out of it, a FIFO or
  // a device gives the mismatch error, then an error that says which. A path
  // with a NUL byte gives the mismatch error (the path shown with \x00) and
  // "File path <quoted path> contains a NUL byte".
  // Entries are reported in byte-wise order of their paths. A path that,
  // joined to the manifest's directory and cleaned, leads out of it (through
  // ".." elements) is never opened: it gets the mismatch error with an empty
  // computed checksum, then an error saying that it leads out of the bag.
  // Every entry is checked.
  ErrorList RunChecksums() const;
  // The same check, taking the digest of a file from `kept` where an
  // earlier check kept one by this manifest's algorithm, instead of reading
  // the file.
  ErrorList RunChecksums(ManifestDigests& kept) const;

  // The same check, its problems appended to *report as they are found, as
  // lines of two spaces, the problem's text and ".\n", in the order
  // RunChecksums gives them; returns how many there are. With `problems`,
  // they are also gathered there as error values. A few batches of entries
  // at a time are checked ahead of the report, so that a report of millions
  // of lines is the only large thing held.
  // With `shownAs`, each problem's text shows shownAs->text as
  // shownAs->shown (a bag read where it was unpacked, reported where the
  // user looks for it). With `keepForOthers`, each large file on disk is
  // also hashed, in the same read, by the algorithms it names besides this
  // manifest's, and those digests are kept there (manifestdigests.h).
  size_t AppendChecksumProblems(std::string* report, ErrorList* problems = nullptr,
                                const ShownAs* shownAs = nullptr,
                                ManifestDigests* keepForOthers = nullptr) const;

  // Writes the file: creates its directory with missing parents (0777 less
  // the umask), truncates the file and writes one line per entry. A failed
  // line write fails with "Error writing line to manifest: <error>".
  Error Create() const;

  // Exactly the text Create writes: "%s %s\n" (checksum, path) per entry,
  // in byte-wise order of the paths.
  std::string ToString() const;

  // Adds the entry `path` -> `checksum` to Data, replacing the checksum of
  // a path already listed. Paths added in byte-wise order are appended as
  // they come; one out of order costs a pass over the entries, so many of
  // them go through a ManifestEntriesBuilder at once instead.
  void SetEntry(std::string_view path, std::string_view checksum);

  // Path as written in the manifest -> checksum. Read by operator[] or
  // Find; set by SetEntry, or as a whole with a new value made by a
  // ManifestEntriesBuilder (which may start from this one).
  ManifestEntries Data;

 private:
  friend Result<Manifest> NewManifest(const std::string& pth, const std::string& hashName,
                                      const BagContents& contents);
  Manifest(std::string name, HashFunc hash_func, std::string algorithm,
           const BagContents& contents)
      : name_(std::move(name)),
        hash_func_(std::move(hash_func)),
        algorithm_(std::move(algorithm)),
        contents_(&contents) {}

  // The check behind the three above: problems go to *report and/or
  // *problems; returns how many.
  size_t checkInOrder(std::string* report, ErrorList* problems, const ShownAs* shownAs,
                      ManifestDigests* keep = nullptr, ManifestDigests* taken = nullptr) const;

  std::string name_;
  HashFunc hash_func_;
  std::string algorithm_;  // lower case, as LookupHash knows it
  // Where the listed files are: the folder on disk, or an image of it.
  const BagContents* contents_;
};

// A new, empty manifest. `pth` is the manifest file's path when it contains
// "manifest-", otherwise the directory to hold "manifest-<hashName>.txt"
// (hashName lower-cased). Fails with
//   "Unable to create manifest. Path does not exist: <pth>" when the
//     directory part of `pth` does not exist,
//   "Unexpected error creating manifest: <error>" when it cannot be examined,
//   or LookupHash's error for an unknown algorithm.
// The listed files are checked in `contents`.
Result<Manifest> NewManifest(const std::string& pth, const std::string& hashName,
                             const BagContents& contents = DiskContents());

// A manifest read from the file `name`, its algorithm taken from the file
// name. The manifest is absent exactly when `errors` is not empty.
//
// `unreadable` is set, with the manifest still there (holding the lines read
// before), when the reading stopped early at a read error or at a line
// longer than kMaxLineLength: a manifest that was not read whole.
// Only a regular file is opened: anything else fails at once.
struct ReadManifestResult {
  std::optional<Manifest> manifest;
  ErrorList errors;
  Error unreadable;
};
ReadManifestResult ReadManifest(const std::string& name,
                                const BagContents& contents = DiskContents());
// ReadManifest of `name` below the directory `dir`, opened so that no link
// leads out of `dir` (io::File::OpenBeneath).
ReadManifestResult ReadManifestIn(const std::string& dir, const std::string& name,
                                  const BagContents& contents = DiskContents());

// --- Building blocks of the format, used by the above and by the tests. ---

// The algorithm named by a manifest file name: the text between the last
// hyphen and the closing ".txt" of the base name ("manifest-sha256.txt" and
// "tagmanifest-sha256.txt" give "sha256"). Fails with
// "Unable to determine algorithm from filename!".
Result<std::string> parseAlgoName(const std::string& name);

// One manifest line split as the pattern "^(\S*)\s*(.*)" splits it: the
// checksum is the leading run of bytes other than the blanks " \t\n\f\r",
// the path what follows the blanks after it, up to a line feed if any.
// Path first, as everywhere else here, though the line lists it second.
void SplitManifestLine(std::string_view line, std::string_view* path,
                       std::string_view* checksum);

// A path as BagIt (RFC 8493) writes it in a manifest or fetch.txt, decoded:
// its line feeds, carriage returns and percent signs stand there as %0A, %0D
// and %25 (hex digits in either case). Every other byte stays as written,
// "%41" included, and each escape is decoded once ("%2525" is "%25").
std::string DecodeBagItPath(std::string_view path);

// The UTF-8 byte-order mark, and `text` without one at its start.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
std::string_view DropByteOrderMark(std::string_view text);

// Calls `fn(path, checksum)` for each line of manifest text, split by
// SplitManifestLine, in the order of the lines. A byte-order mark in front
// of the first line is no part of it. Returns the error that ended
// the reading early (a read error, a line longer than kMaxLineLength), if
// any; the lines before it have been given to `fn`.
Error ForEachManifestLine(io::Reader& file,
                          const std::function<void(std::string_view path,
                                                   std::string_view checksum)>& fn);

// The entries of manifest text: each line split by SplitManifestLine,
// checksum then path (a leading byte-order mark dropped, as
// ForEachManifestLine drops it). A later line for the same path replaces an earlier one. Reading
// stops at the end, at a read error or at a line longer than
// kMaxLineLength (linereader.h), keeping what was read; the error of an
// early stop goes to *readError when given.
// `sizeHint`, when known, is the size of the text in bytes.
ManifestEntries parseManifestData(io::Reader& file, Error* readError = nullptr,
                                  size_t sizeHint = 0);

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_MANIFEST_H_
