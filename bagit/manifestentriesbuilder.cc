#include "bagit/manifestentriesbuilder.h"

#include <algorithm>
#include <utility>

#include "bagit/entrycoding.h"

namespace qrw::bagit {

ManifestEntriesBuilder::ManifestEntriesBuilder(ManifestEntries entries)
    : built_(std::move(entries)) {
  if (!built_.empty()) {
    lastPath_ = built_.At(built_.size() - 1)->first;
  }
}

void ManifestEntriesBuilder::Set(std::string_view path, std::string_view checksum) {
  if (pending_.empty() && (built_.count_ == 0 || std::string_view(lastPath_) < path)) {
    appendEncoded(path, checksum);
    return;
  }
  if (pending_.empty() && pendingHint_ > 0) {
    reservePending();
  }
  pending_.push_back({pendingText_.size(), static_cast<uint32_t>(path.size()),
                      static_cast<uint32_t>(checksum.size())});
  pendingText_ += path;
  pendingText_ += checksum;
}

namespace {
// A line holds a checksum, a separator, a path and a line feed: rarely
// fewer than 40 bytes.
constexpr size_t kShortLine = 40;
}  // namespace

void ManifestEntriesBuilder::Reserve(size_t bytes) {
  constexpr size_t kInterval = ManifestEntries::kRestartInterval;
  built_.bytes_.reserve(built_.bytes_.size() + bytes);
  built_.restarts_.reserve(built_.restarts_.size() + bytes / kShortLine / kInterval + 1);
  // Room for pending changes is taken only once the first one comes: a
  // manifest in path order never needs it, and a large block freed unused
  // would leave the allocator keeping later large ones from the system.
  pendingHint_ += bytes;
}

void ManifestEntriesBuilder::reservePending() {
  pendingText_.reserve(pendingText_.size() + pendingHint_);
  pending_.reserve(pending_.size() + pendingHint_ / kShortLine + 1);
  pendingHint_ = 0;
}

ManifestEntries ManifestEntriesBuilder::Finish() && {
  if (!pending_.empty()) {
    sortPending();
    mergePending();
  }
  return std::move(built_);
}

void ManifestEntriesBuilder::appendEncoded(std::string_view path, std::string_view checksum) {
  size_t shared = 0;
  if (built_.count_ % ManifestEntries::kRestartInterval == 0) {
    built_.restarts_.push_back(built_.bytes_.size());
  } else {
    const size_t most = std::min(lastPath_.size(), path.size());
    while (shared < most && lastPath_[shared] == path[shared]) {
      ++shared;
    }
  }
  PutEntry(built_.bytes_, path, shared, checksum);
  lastPath_.assign(path);
  ++built_.count_;
}

void ManifestEntriesBuilder::sortPending() {
  // Changes are in the text in the order they were made, so among equal
  // paths the one furthest on is the latest.
  auto before = [this](const Pending& a, const Pending& b) {
    const int order = pendingPath(a).compare(pendingPath(b));
    return order != 0 ? order < 0 : a.at < b.at;
  };
  // Manifests are mostly written in order already.
  if (!std::is_sorted(pending_.begin(), pending_.end(), before)) {
    std::sort(pending_.begin(), pending_.end(), before);
  }
}

void ManifestEntriesBuilder::mergePending() {
  // The entries encoded so far count as changes made before the pending
  // ones: both are merged, in path order, into a new encoding.
  ManifestEntries old;
  old.bytes_ = std::move(built_.bytes_);
  old.restarts_ = std::move(built_.restarts_);
  old.count_ = built_.count_;
  built_.bytes_.clear();
  built_.restarts_.clear();
  built_.count_ = 0;
  lastPath_.clear();
  size_t textBytes = old.bytes_.size();
  for (const Pending& p : pending_) {
    textBytes += p.pathLength + p.checksumLength + 3 * sizeof(uint32_t);
  }
  built_.bytes_.reserve(textBytes);
  built_.restarts_.reserve((old.count_ + pending_.size()) / ManifestEntries::kRestartInterval +
                           1);
  ManifestEntries::const_iterator it = old.begin();
  const ManifestEntries::const_iterator end = old.end();
  for (size_t i = 0; i < pending_.size() || it != end;) {
    const std::string_view path = i < pending_.size() ? pendingPath(pending_[i]) : "";
    if (it != end && (i == pending_.size() || std::string_view(it->first) < path)) {
      appendEncoded(it->first, it->second);
      ++it;
      continue;
    }
    // Only the latest change of a path stays; a run of changes of one path
    // whose checksums differ is noted first.
    size_t last = i + 1;
    while (last < pending_.size() && pendingPath(pending_[last]) == path) ++last;
    const bool hadEntry = it != end && std::string_view(it->first) == path;
    noteConflict(hadEntry ? &it->second : nullptr, i, last);
    appendEncoded(path, pendingChecksum(pending_[last - 1]));
    if (hadEntry) ++it;
    i = last;
  }
  std::string().swap(pendingText_);
  std::vector<Pending>().swap(pending_);
}

namespace {

// Hex digits in either case are one checksum: checksums that differ only in
// letter case do not conflict.
bool SameChecksum(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

void ManifestEntriesBuilder::noteConflict(const std::string* earlier, size_t first,
                                          size_t last) {
  const std::string_view checksum = pendingChecksum(pending_[first]);
  bool differ = earlier != nullptr && !SameChecksum(*earlier, checksum);
  for (size_t i = first + 1; i < last && !differ; ++i) {
    differ = !SameChecksum(pendingChecksum(pending_[i]), checksum);
  }
  if (!differ) {
    return;
  }
  ManifestEntries::Conflict conflict{std::string(pendingPath(pending_[first])), {}};
  if (earlier != nullptr) {
    conflict.checksums.push_back(*earlier);
  }
  for (size_t i = first; i < last; ++i) {
    conflict.checksums.emplace_back(pendingChecksum(pending_[i]));
  }
  built_.conflicts_.push_back(std::move(conflict));
}

}  // namespace qrw::bagit
