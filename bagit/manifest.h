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
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bagit/bagcontents.h"
#include "bagit/bagutil/checksum.h"
#include "bagit/knowndigests.h"
#include "platform/error.h"
#include "platform/io.h"

namespace qrw::bagit {

// The path -> checksum entries of a manifest, one per path, in byte-wise
// order of the paths, held compactly enough for manifests of millions of
// lines: the sorted paths share their common prefixes with the path before
// (a full path every kRestartInterval entries), and a checksum that is
// lower-case hexadecimal is kept as its bytes. Any other checksum text is
// kept as written.
//
// Changes (Set, operator[] assignment) are gathered and sorted in when the
// entries are next read; a later change of a path replaces an earlier one.
// Reading from several threads at once is safe once no change is pending
// (size() sorts them in).
class ManifestEntries {
 public:
  // One entry: `first` is the path as written in the manifest, `second` its
  // checksum.
  struct Entry {
    using first_type = std::string;
    using second_type = std::string;
    std::string first;
    std::string second;
    friend bool operator==(const Entry&, const Entry&) = default;
    template <typename Pair>
    friend bool operator==(const Entry& e, const Pair& p) {
      return e.first == p.first && e.second == p.second;
    }
    friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
      return os << "(\"" << e.first << "\", \"" << e.second << "\")";
    }
  };
  using value_type = Entry;

  // Walks the entries in path order.
  class const_iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    const Entry& operator*() const { return entry_; }
    const Entry* operator->() const { return &entry_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }

   private:
    friend class ManifestEntries;
    const_iterator(const ManifestEntries* owner, size_t index, size_t at);
    void decode();

    const ManifestEntries* owner_ = nullptr;
    size_t index_ = 0;  // of the entry shown
    size_t at_ = 0;     // where its encoding starts in the owner's bytes
    size_t next_ = 0;   // where the next entry's encoding starts
    Entry entry_;
  };
  using iterator = const_iterator;

  // The checksum of `path` as assignable or readable text, as std::map's
  // operator[] gives it; reading a missing path gives "" and adds nothing.
  class Ref {
   public:
    Ref& operator=(std::string_view checksum) {
      owner_->Set(path_, checksum);
      return *this;
    }
    operator std::string() const { return owner_->Find(path_).value_or(""); }  // NOLINT
    friend bool operator==(const Ref& r, std::string_view text) {
      return std::string(r) == text;
    }
    friend std::ostream& operator<<(std::ostream& os, const Ref& r) {
      return os << std::string(r);
    }

   private:
    friend class ManifestEntries;
    Ref(ManifestEntries* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    ManifestEntries* owner_;
    std::string path_;
  };

  // Full paths are stored every this many entries.
  static constexpr size_t kRestartInterval = 16;

  ManifestEntries() = default;
  ManifestEntries(std::initializer_list<std::pair<std::string, std::string>> entries);
  ManifestEntries(const std::map<std::string, std::string>& entries);  // NOLINT: implicit

  // Sets the checksum of `path`, replacing any earlier one.
  void Set(std::string_view path, std::string_view checksum);
  // Makes room for changes whose text comes to about `bytes` (a manifest
  // file's size), so that reading a large one does not grow in steps.
  void Reserve(size_t bytes);
  Ref operator[](std::string path) { return Ref(this, std::move(path)); }
  // The checksum of `path`, if it is listed.
  std::optional<std::string> Find(std::string_view path) const;

  size_t size() const;
  bool empty() const { return size() == 0; }
  const_iterator begin() const;
  const_iterator end() const;
  // The entry numbered `index` in path order (index <= size()).
  const_iterator At(size_t index) const;

  friend bool operator==(const ManifestEntries& a, const ManifestEntries& b);

  // A path set more than once with checksums that differ: its checksums in
  // the order they were set (the last is the one kept).
  struct Conflict {
    std::string path;
    std::vector<std::string> checksums;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  // Every such path, in path order within each batch of changes sorted in;
  // a path set again with the same checksum is none. A manifest's lines are
  // one batch, so these are its conflicting duplicate lines.
  const std::vector<Conflict>& Conflicts() const;

 private:
  // Notes the changes pending_[first, last), all of one path, after the
  // checksum `earlier` already encoded for it (or none), as a Conflict when
  // their checksums differ.
  template <typename PathOf, typename ChecksumOf>
  void noteConflict(const std::string* earlier, size_t first, size_t last, const PathOf& path,
                    const ChecksumOf& checksum) const;

  // Merges the pending changes into the encoded entries.
  void settle() const;
  // Appends one entry after the encoded ones; its path comes after theirs.
  void appendEncoded(std::string_view path, std::string_view checksum) const;

  // Encoded entries, in path order: shared prefix length, rest of the path
  // (length and bytes), checksum kind, checksum (length and bytes).
  mutable std::string bytes_;
  mutable std::vector<uint64_t> restarts_;  // where each kRestartInterval-th entry starts
  mutable size_t count_ = 0;
  // The path of the last encoded entry. A change whose path comes after it,
  // with no change pending, is encoded at once: a manifest written in path
  // order is then never held twice.
  mutable std::string lastPath_;
  // Changes not yet sorted in: path and checksum text, one after the other.
  mutable std::string pendingText_;
  struct Pending {
    uint64_t at;
    uint32_t pathLength;
    uint32_t checksumLength;
  };
  mutable std::vector<Pending> pending_;
  mutable std::vector<Conflict> conflicts_;
};

inline std::ostream& operator<<(std::ostream& os, const ManifestEntries& entries) {
  os << "{";
  for (const ManifestEntries::Entry& e : entries) {
    os << " " << e;
  }
  return os << " }";
}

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
  // The same check, taking the digest of a file from `known` where it has
  // one (an MD5 manifest only) instead of reading the file; the problems
  // reported are exactly those of reading it.
  ErrorList RunChecksums(const KnownDigests& known) const;

  // The same check, its problems appended to *report as they are found, as
  // lines of two spaces, the problem's text and ".\n", in the order
  // RunChecksums gives them; returns how many there are. With `problems`,
  // they are also gathered there as error values. `known` (may be null)
  // serves as for RunChecksums(known). A few batches of entries at a time
  // are checked ahead of the report, so that a report of millions of lines
  // is the only large thing held.
  // With `shownAs`, each problem's text shows shownAs->text as
  // shownAs->shown (a bag read where it was unpacked, reported where the
  // user looks for it).
  size_t AppendChecksumProblems(std::string* report, const KnownDigests* known,
                                ErrorList* problems = nullptr,
                                const ShownAs* shownAs = nullptr) const;

  // Writes the file: creates its directory with missing parents (0777 less
  // the umask), truncates the file and writes one line per entry. A failed
  // line write fails with "Error writing line to manifest: <error>".
  Error Create() const;

  // Exactly the text Create writes: "%s %s\n" (checksum, path) per entry,
  // in byte-wise order of the paths.
  std::string ToString() const;

  // Path as written in the manifest -> checksum.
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
  size_t checkInOrder(const KnownDigests* known, std::string* report, ErrorList* problems,
                      const ShownAs* shownAs) const;
  const KnownDigests* md5Only(const KnownDigests* known) const;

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
// ReadManifest without reading the lines: the same errors (a name of no
// known algorithm, a file that cannot be opened), and a manifest without
// entries. For a caller that reads the lines itself, one at a time.
ReadManifestResult OpenManifest(const std::string& name,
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
void SplitManifestLine(std::string_view line, std::string_view* checksum,
                       std::string_view* path);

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
