// Digests that one manifest check takes for the others: while the first
// manifest of a bag is checked, each large file it reads is also hashed by
// the algorithms of the bag's other manifests, in the same read, and those
// digests wait here for the checks of the others, which then need not read
// the file again.
//
//   ManifestDigests others({"sha256"});
//   first.AppendChecksumProblems(&report, nullptr, nullptr, &others);
//   ErrorList problems = second.RunChecksums(others);   // takes them
//
// Only files of kKeepFrom bytes or more are hashed so: a small file is read
// again at little cost, and a bag of millions of them keeps nothing here.
// Safe for use from several threads.
#ifndef QRW_BAGIT_MANIFESTDIGESTS_H_
#define QRW_BAGIT_MANIFESTDIGESTS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qrw::bagit {

class ManifestDigests {
 public:
  static constexpr int64_t kKeepFrom = 256 * 1024;

  // `algorithms`: the BagIt names (lower case) of the other manifests'
  // algorithms.
  explicit ManifestDigests(std::vector<std::string> algorithms)
      : algorithms_(std::move(algorithms)) {}

  const std::vector<std::string>& Algorithms() const { return algorithms_; }

  // The digest (lower-case hex) by `algorithm` of the file at `path` (the
  // bag's folder joined with the file's path, cleaned).
  void Keep(const std::string& path, std::string_view algorithm, std::string hex);
  // The digest kept for `path` by `algorithm`, which is then no longer kept.
  std::optional<std::string> Take(const std::string& path, std::string_view algorithm);

 private:
  std::vector<std::string> algorithms_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> kept_;  // "<algorithm> <path>" -> hex
};

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_MANIFESTDIGESTS_H_
