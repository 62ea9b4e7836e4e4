// Digests of files known from the bytes that were written to them, so that
// a manifest check need not read the files back.
//
// An unpacking records the MD5 of every file it writes, keyed by the file's
// cleaned path; Manifest::RunChecksums(known) then takes a recorded digest in
// place of reading a listed file. A file is recorded only once it has been
// written whole; one written again by a later entry of the same archive takes
// the later entry's digest (entries are numbered in archive order, since
// workers finish in any order), and a write that failed part way makes the
// path unknown, so that the check reads what is on disk.
//
// An unpacking that only checks a bag may leave payload files unwritten:
// such a file is known here alone (Reserve), with its digest once it has
// been hashed, and a listing of the bag takes it from UnwrittenBelow.
//
// Safe for use from several threads.
#ifndef QRW_BAGIT_KNOWNDIGESTS_H_
#define QRW_BAGIT_KNOWNDIGESTS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qrw::bagit {

class KnownDigests {
 public:
  // The file at `path` holds the bytes whose MD5 is `md5Hex` (lower-case
  // hexadecimal), as written by the entry numbered `order`.
  void Record(const std::string& path, uint64_t order, const std::string& md5Hex);
  // The file at `path`, as written by entry `order`, is not what any
  // recorded digest says.
  void Forget(const std::string& path, uint64_t order);
  // Entry `order` makes a file at `path` that is not written to disk; its
  // digest follows with Record (or Forget, if its bytes could not be read).
  void Reserve(const std::string& path, uint64_t order);
  // The recorded MD5 of `path` (cleaned), in lower-case hexadecimal.
  std::optional<std::string> Md5Hex(const std::string& path) const;
  // Whether the latest entry for `path` made a file that is not on disk.
  bool IsUnwritten(const std::string& path) const;
  // The unwritten files below the folder `dir`, as paths relative to it,
  // in no particular order.
  std::vector<std::string> UnwrittenBelow(const std::string& dir) const;

 private:
  struct Entry {
    uint64_t order = 0;
    bool known = false;
    bool unwritten = false;
    std::string md5Hex;
  };
  void set(const std::string& path, uint64_t order, bool known, const std::string& md5Hex);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_KNOWNDIGESTS_H_
