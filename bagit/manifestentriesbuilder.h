// Builds ManifestEntries from changes made in any order: Set a path's
// checksum, then Finish. A later change of a path replaces an earlier one.
//
// Changes that come in path order, as most manifests list their lines, are
// encoded as they come, so that such a manifest is never held twice; after
// the first one out of order, changes are gathered and merged in by Finish,
// which notes each path set more than once with differing checksums as a
// Conflict.
//
//   ManifestEntriesBuilder builder;
//   builder.Reserve(manifestFileSize);
//   for (...) builder.Set(path, checksum);
//   ManifestEntries entries = std::move(builder).Finish();
#ifndef QRW_BAGIT_MANIFESTENTRIESBUILDER_H_
#define QRW_BAGIT_MANIFESTENTRIESBUILDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bagit/manifestentries.h"

namespace qrw::bagit {

class ManifestEntriesBuilder {
 public:
  ManifestEntriesBuilder() = default;
  // Continues from `entries`: they count as changes made before any Set
  // here, and their conflicts stay noted.
  explicit ManifestEntriesBuilder(ManifestEntries entries);

  // Sets the checksum of `path`, replacing any earlier one.
  void Set(std::string_view path, std::string_view checksum);
  // Makes room for changes whose text comes to about `bytes` (a manifest
  // file's size), so that reading a large one does not grow in steps.
  void Reserve(size_t bytes);

  // The entries, every change merged in; the builder is spent.
  ManifestEntries Finish() &&;

 private:
  struct Pending {
    uint64_t at;
    uint32_t pathLength;
    uint32_t checksumLength;
  };
  std::string_view pendingPath(const Pending& p) const {
    return std::string_view(pendingText_.data() + p.at, p.pathLength);
  }
  std::string_view pendingChecksum(const Pending& p) const {
    return std::string_view(pendingText_.data() + p.at + p.pathLength, p.checksumLength);
  }

  // Makes room for the pending changes that Reserve foresaw.
  void reservePending();
  // Appends one entry after the encoded ones; its path comes after theirs.
  void appendEncoded(std::string_view path, std::string_view checksum);
  // Sorts the pending changes by path, the latest of a path last.
  void sortPending();
  // Merges the pending changes with the entries encoded so far.
  void mergePending();
  // Notes the changes pending_[first, last), all of one path, after the
  // checksum `earlier` already encoded for it (or none), as a Conflict when
  // their checksums differ.
  void noteConflict(const std::string* earlier, size_t first, size_t last);

  ManifestEntries built_;
  // The path of the last encoded entry. A change whose path comes after it,
  // with no change pending, is encoded at once.
  std::string lastPath_;
  // Changes not yet sorted in: path and checksum text, one after the other.
  std::string pendingText_;
  std::vector<Pending> pending_;
  // Bytes of changes foreseen by Reserve, not yet reserved for pending ones.
  size_t pendingHint_ = 0;
};

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_MANIFESTENTRIESBUILDER_H_
