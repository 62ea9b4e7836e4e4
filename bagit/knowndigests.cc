/*
 * Keeps one entry per path in a map guarded by a mutex and lets the highest entry number win,
 * whatever order the calls arrive in. Record and Forget go through set, while Reserve stores its
 * own entry; for one archive entry Reserve must come first, since it clears a digest already
 * there.
 */
#include "bagit/knowndigests.h"

namespace qrw::bagit {

// A later entry's news replaces an earlier one's; news of the same entry
// keeps whether it left its file unwritten.
void KnownDigests::set(const std::string& path, uint64_t order, bool known,
                       const std::string& md5Hex) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = entries_.try_emplace(path, Entry{order, known, false, md5Hex});
  // With order 7 stored, late news of order 5 is dropped; an equal order passes, so that a digest
  // can follow its Reserve.
  if (inserted || it->second.order > order) {
    return;
  }
  const bool unwritten = it->second.order == order && it->second.unwritten;
  it->second = Entry{order, known, unwritten, md5Hex};
}

void KnownDigests::Record(const std::string& path, uint64_t order, const std::string& md5Hex) {
  set(path, order, true, md5Hex);
}

void KnownDigests::Forget(const std::string& path, uint64_t order) {
  set(path, order, false, {});
}

void KnownDigests::Reserve(const std::string& path, uint64_t order) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new path starts with order 0 here, which no `order` is below, so its reservation is stored.
  Entry& entry = entries_[path];
  if (entry.order <= order) {
    entry = Entry{order, false, true, {}};
  }
}

std::optional<std::string> KnownDigests::Md5Hex(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !it->second.known) {
    return std::nullopt;
  }
  return it->second.md5Hex;
}

bool KnownDigests::IsUnwritten(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  return it != entries_.end() && it->second.unwritten;
}

std::vector<std::string> KnownDigests::UnwrittenBelow(const std::string& dir) const {
  // The closing slash keeps "bag2/a" from counting as below "bag".
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::vector<std::string> below;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [path, entry] : entries_) {
    if (entry.unwritten && path.size() > prefix.size() && path.starts_with(prefix)) {
      below.push_back(path.substr(prefix.size()));
    }
  }
  return below;
}

}  // namespace qrw::bagit
