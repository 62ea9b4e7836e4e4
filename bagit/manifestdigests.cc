/*
 * Passes digests between threads through one mutex-guarded map; storing and taking build the same
 * key before locking, which keeps that string work outside the lock.
 */
#include "bagit/manifestdigests.h"

#include <utility>

namespace qrw::bagit {
namespace {

// Pairs stay distinct while algorithm names hold no space, even if paths do: "sha256 data/a b".
std::string KeyOf(const std::string& path, std::string_view algorithm) {
  std::string key(algorithm);
  key += ' ';
  key += path;
  return key;
}

}  // namespace

void ManifestDigests::Keep(const std::string& path, std::string_view algorithm,
                           std::string hex) {
  std::string key = KeyOf(path, algorithm);
  std::lock_guard<std::mutex> lock(mu_);
  kept_.insert_or_assign(std::move(key), std::move(hex));
}

std::optional<std::string> ManifestDigests::Take(const std::string& path,
                                                 std::string_view algorithm) {
  const std::string key = KeyOf(path, algorithm);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  // Moved out first, since erase destroys the element.
  std::string hex = std::move(it->second);
  kept_.erase(it);
  return hex;
}

}  // namespace qrw::bagit
