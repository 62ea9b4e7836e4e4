#include "bagit/knowndigests.h"

namespace qrw::bagit {

void KnownDigests::set(const std::string& path, const Entry& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = entries_.try_emplace(path, entry);
  if (!inserted && it->second.order <= entry.order) {
    it->second = entry;
  }
}

void KnownDigests::Record(const std::string& path, uint64_t order, const std::string& md5Hex) {
  set(path, Entry{order, true, md5Hex});
}

void KnownDigests::Forget(const std::string& path, uint64_t order) {
  set(path, Entry{order, false, {}});
}

std::optional<std::string> KnownDigests::Md5Hex(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !it->second.known) {
    return std::nullopt;
  }
  return it->second.md5Hex;
}

size_t KnownDigests::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace qrw::bagit
