#include "bagit/bagutil/checksum.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "platform/interrupt.h"
#include "platform/progress.h"
#include "platform/io.h"
#include "platform/strformat.h"

namespace qrw::bagit {
namespace {

struct NamedAlgorithm {
  std::string_view name;
  DigestAlgorithm algorithm;
};

constexpr NamedAlgorithm kAlgorithms[] = {
    {"md5", DigestAlgorithm::kMd5},       {"sha1", DigestAlgorithm::kSha1},
    {"sha224", DigestAlgorithm::kSha224}, {"sha256", DigestAlgorithm::kSha256},
    {"sha384", DigestAlgorithm::kSha384}, {"sha512", DigestAlgorithm::kSha512},
};

}  // namespace

// Compared in place rather than lower-cased first: a tarred bag's check asks
// once for every line of a manifest.
std::optional<DigestAlgorithm> AlgorithmNamed(std::string_view name) {
  auto same = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b; };
  for (const NamedAlgorithm& a : kAlgorithms) {
    if (name.size() == a.name.size() && std::equal(name.begin(), name.end(), a.name.begin(), same)) {
      return a.algorithm;
    }
  }
  return std::nullopt;
}

Result<HashFunc> LookupHash(std::string_view algo) {
  if (std::optional<DigestAlgorithm> algorithm = AlgorithmNamed(algo)) {
    return HashFunc([a = *algorithm] { return std::make_unique<Digest>(a); });
  }
  return Errorf("Invalid hash name %s:  Must be one of md5, sha1, sha256, sha512, sha224, sha284",
                algo);
}

Result<std::string> FileChecksum(const std::string& path, Digest& hsh) {
  Result<io::File> file = io::File::Open(path);
  if (!file.ok()) {
    return file.error();
  }
  return FileChecksum(file.value(), hsh);
}

namespace {

Result<std::string> FeedFile(io::File& file, Digest& hsh) {
  std::unique_ptr<char[]> block(new char[kChecksumBlockSize]);
  bool advised = false;
  const int64_t sizeAtOpen = file.SizeAtOpen();
  int64_t total = 0;
  for (;;) {
    if (Interrupted()) {
      return InterruptedError();
    }
    Result<size_t> n = file.Read(block.get(), kChecksumBlockSize);
    if (!n.ok()) {
      return n.error();
    }
    if (n.value() == 0) {
      return hsh.FinishHex();
    }
    // A file longer than one block is read from start to end: a larger
    // read-ahead pays off. A small file is done before advice would help.
    if (!advised && n.value() == kChecksumBlockSize) {
      (void)posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
      advised = true;
    }
    hsh.Update(block.get(), n.value());
    progress::CountBytes(static_cast<int64_t>(n.value()));
    // A regular file reads short only at its end, so a short read that
    // brings the count to the size at opening needs no read to find the
    // end: one system call less for each of a bag's small files.
    total += static_cast<int64_t>(n.value());
    if (n.value() < kChecksumBlockSize && total == sizeAtOpen) {
      return hsh.FinishHex();
    }
  }
}

}  // namespace

Result<std::string> FileChecksum(io::File& file, Digest& hsh) {
  Result<std::string> sum = FeedFile(file, hsh);
  if (!sum.ok()) {
    (void)hsh.Finish();  // drops what was fed, so the engine serves the next file
  }
  return sum;
}

}  // namespace qrw::bagit
