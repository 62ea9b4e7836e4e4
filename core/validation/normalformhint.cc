/*
 * Pairs manifest paths absent from the payload with payload files absent from the manifest, using
 * their NFC form as the key. Exact matches on cleaned paths are removed first, so what remains on
 * both sides is compared by NFC. The sets and the map hold views into `files`, which must stay
 * unchanged until the hints are built.
 */
#include "core/validation/normalformhint.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/filepath.h"
#include "platform/strformat.h"
#include "platform/unicode/normalform.h"

namespace qrw {
namespace {

// Only names with a byte outside ASCII can differ in their form alone.
bool IsAscii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The payload files whose names are outside ASCII.
std::unordered_set<std::string_view> NonAsciiPayload(const std::vector<std::string>& files) {
  std::unordered_set<std::string_view> names;
  for (const std::string& file : files) {
    if (file.starts_with("data/") && !IsAscii(file)) {
      names.insert(file);
    }
  }
  return names;
}

}  // namespace

std::string NormalFormHints(const std::string& manifestName, const bagit::ManifestEntries& entries,
                            const std::vector<std::string>& files) {
  std::unordered_set<std::string_view> unlisted = NonAsciiPayload(files);
  if (unlisted.empty()) {
    return "";
  }
  // A copy that stays whole while `unlisted` shrinks. If a manifest lists both "./data/é" and
  // "data/é", the second must still count as present after the first erased the file.
  const std::unordered_set<std::string_view> payload = unlisted;
  std::vector<std::string> missing;  // as written in the manifest
  for (const bagit::ManifestEntries::Entry& entry : entries) {
    if (IsAscii(entry.first)) {
      continue;
    }
    const std::string clean = filepath::Clean(entry.first);
    if (payload.count(clean) > 0) {
      unlisted.erase(clean);
    } else {
      missing.push_back(entry.first);
    }
  }
  if (missing.empty() || unlisted.empty()) {
    return "";
  }
  // The first unlisted file, in the bag's order, of each name in NFC.
  std::unordered_map<std::string, std::string_view> byNfc;
  for (const std::string& file : files) {
    if (unlisted.count(file) > 0) {
      if (std::optional<std::string> nfc = ToNfc(file)) {
        // emplace keeps the earlier file when two share an NFC form.
        byNfc.emplace(std::move(*nfc), file);
      }
    }
  }
  std::string hints;
  for (const std::string& path : missing) {
    std::optional<std::string> nfc = ToNfc(filepath::Clean(path));
    // A path that has no NFC form gets no hint.
    auto found = nfc ? byNfc.find(*nfc) : byNfc.end();
    if (found == byNfc.end()) {
      continue;
    }
    hints += Sprintf(
        " %s in %s and %s in the data directory differ only in their Unicode normalisation "
        "form (%s and %s).\n",
        path, manifestName, found->second, NormalFormName(FormOf(path)),
        NormalFormName(FormOf(found->second)));
  }
  return hints;
}

}  // namespace qrw
