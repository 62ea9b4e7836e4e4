/*
 * Builds compact sorted entries from a list or map and reads them back. The constructors pass
 * their pairs through a builder and keep its result. At and Find start an iterator at a restart,
 * where a full path is stored, and step it forward, decoding one entry at a time.
 */
#include "bagit/manifestentries.h"

#include <algorithm>

#include "bagit/entrycoding.h"
#include "bagit/manifestentriesbuilder.h"

namespace qrw::bagit {
namespace {

// A map comes in path order, so its entries are encoded at once; a list out of order goes through
// the builder's pending merge.
template <typename Entries>
ManifestEntries Built(const Entries& entries) {
  ManifestEntriesBuilder builder;
  for (const auto& [path, checksum] : entries) {
    builder.Set(path, checksum);
  }
  return std::move(builder).Finish();
}

}  // namespace

ManifestEntries::ManifestEntries(
    std::initializer_list<std::pair<std::string, std::string>> entries)
    : ManifestEntries(Built(entries)) {}

ManifestEntries::ManifestEntries(const std::map<std::string, std::string>& entries)
    : ManifestEntries(Built(entries)) {}

ManifestEntries::const_iterator ManifestEntries::At(size_t index) const {
  if (index >= count_) {
    return end();
  }
  // Index 37, for example, starts at entry 32 and takes five steps.
  const size_t restart = index / kRestartInterval;
  const_iterator it(this, restart * kRestartInterval, restarts_[restart]);
  for (size_t i = restart * kRestartInterval; i < index; ++i) {
    ++it;
  }
  return it;
}

std::optional<std::string> ManifestEntries::Find(std::string_view path) const {
  if (count_ == 0) {
    return std::nullopt;
  }
  // The last restart whose full path is not after `path`, then a walk.
  size_t low = 0;
  size_t high = restarts_.size();
  while (high - low > 1) {
    const size_t mid = low + (high - low) / 2;
    if (RestartPath(bytes_, restarts_[mid]) <= path) {
      low = mid;
    } else {
      high = mid;
    }
  }
  // The next restart's path, if any, is already known to come after `path`, so the walk can stop
  // there.
  const size_t last = std::min(count_, (low + 1) * kRestartInterval);
  for (const_iterator it(this, low * kRestartInterval, restarts_[low]); it.index_ < last; ++it) {
    if (it->first == path) {
      return it->second;
    }
  }
  return std::nullopt;
}

// Conflicts are not compared, only the entries.
bool operator==(const ManifestEntries& a, const ManifestEntries& b) {
  if (a.size() != b.size()) {
    return false;
  }
  return std::equal(a.begin(), a.end(), b.begin());
}

ManifestEntries::const_iterator::const_iterator(const ManifestEntries* owner, size_t index,
                                                size_t at)
    : owner_(owner), index_(index), at_(at), next_(at) {
  if (index_ < owner_->count_) {
    decode();
  }
}

void ManifestEntries::const_iterator::decode() {
  // entry_ still holds the path before, whose shared prefix the new one needs, so entries cannot
  // be skipped.
  next_ = GetEntry(owner_->bytes_, at_, &entry_.first, &entry_.second);
}

ManifestEntries::const_iterator& ManifestEntries::const_iterator::operator++() {
  ++index_;
  at_ = next_;
  if (index_ < owner_->count_) {
    decode();
  }
  return *this;
}

}  // namespace qrw::bagit
