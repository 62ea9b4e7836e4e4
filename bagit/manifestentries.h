// The path -> checksum entries of a manifest, one per path, in byte-wise
// order of the paths, held compactly enough for manifests of millions of
// lines: the sorted paths share their common prefixes with the path before
// (a full path every kRestartInterval entries), and a checksum that is
// lower-case hexadecimal is kept as its bytes. Any other checksum text is
// kept as written.
//
// ManifestEntries is immutable: it is made by a ManifestEntriesBuilder
// (manifestentriesbuilder.h), or from a list or map of entries, and read
// from any number of threads at once. A change is a new value:
//
//   ManifestEntriesBuilder builder(std::move(entries));
//   builder.Set("data/new.txt", checksum);
//   entries = std::move(builder).Finish();
#ifndef QRW_BAGIT_MANIFESTENTRIES_H_
#define QRW_BAGIT_MANIFESTENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrw::bagit {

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

  // A path set more than once with checksums that differ: its checksums in
  // the order they were set (the last is the one kept).
  struct Conflict {
    std::string path;
    std::vector<std::string> checksums;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };

  // Full paths are stored every this many entries.
  static constexpr size_t kRestartInterval = 16;

  ManifestEntries() = default;
  // The entries of a list or map, built as a ManifestEntriesBuilder builds
  // them (a later entry of a path replaces an earlier one).
  ManifestEntries(std::initializer_list<std::pair<std::string, std::string>> entries);
  ManifestEntries(const std::map<std::string, std::string>& entries);  // NOLINT: implicit

  // The checksum of `path`, if it is listed.
  std::optional<std::string> Find(std::string_view path) const;
  // The checksum of `path`, or "" when it is not listed, as reading
  // std::map's operator[] gives it. The value is a const copy, so that an
  // assignment through it (which would change nothing) does not compile:
  // entries are set with Manifest::SetEntry or a ManifestEntriesBuilder.
  const std::string operator[](std::string_view path) const { return Find(path).value_or(""); }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return At(0); }
  const_iterator end() const { return const_iterator(this, count_, bytes_.size()); }
  // The entry numbered `index` in path order (index <= size()).
  const_iterator At(size_t index) const;

  friend bool operator==(const ManifestEntries& a, const ManifestEntries& b);

  // Every path set more than once with differing checksums, in path order
  // within each batch of changes its builder sorted in; a path set again
  // with the same checksum, or one that differs only in letter case (hex
  // digits in either case), is none. A manifest's lines are one batch, so
  // these are its conflicting duplicate lines.
  const std::vector<Conflict>& Conflicts() const { return conflicts_; }

 private:
  friend class ManifestEntriesBuilder;

  // Encoded entries, in path order (entrycoding.h).
  std::string bytes_;
  std::vector<uint64_t> restarts_;  // where each kRestartInterval-th entry starts
  size_t count_ = 0;
  std::vector<Conflict> conflicts_;
};

inline std::ostream& operator<<(std::ostream& os, const ManifestEntries& entries) {
  os << "{";
  for (const ManifestEntries::Entry& e : entries) {
    os << " " << e;
  }
  return os << " }";
}

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_MANIFESTENTRIES_H_
