#include "bagit/bagutil/checksum.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/interrupt.h"
#include "platform/ordered_run.h"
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

// Feeds the file from its current position to its end into every engine of
// `engines`, and finishes them into `sums`.
Error FeedFile(io::File& file, const std::vector<Digest*>& engines,
               std::vector<std::string>* sums) {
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
    // A regular file reads short only at its end, so a short read that
    // brings the count to the size at opening needs no read to find the
    // end: one system call less for each of a bag's small files.
    total += static_cast<int64_t>(n.value());
    const bool end = n.value() == 0 || (n.value() < kChecksumBlockSize && total == sizeAtOpen);
    if (n.value() > 0) {
      // A file longer than one block is read from start to end: a larger
      // read-ahead pays off. A small file is done before advice would help.
      if (!advised && n.value() == kChecksumBlockSize) {
        (void)posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        advised = true;
      }
      for (Digest* engine : engines) engine->Update(block.get(), n.value());
      progress::CountBytes(static_cast<int64_t>(n.value()));
    }
    if (end) {
      for (Digest* engine : engines) sums->push_back(engine->FinishHex());
      return {};
    }
  }
}

// Feeds the whole file into `engine`, reading it at offsets, so that other
// threads may read the same file at once; with `count`, the bytes count on
// the progress line.
Result<std::string> FeedFileAt(const io::File& file, Digest& engine, bool count) {
  std::unique_ptr<char[]> block(new char[kChecksumBlockSize]);
  int64_t offset = 0;
  for (;;) {
    if (Interrupted()) {
      return InterruptedError();
    }
    Result<size_t> n = file.ReadAt(block.get(), kChecksumBlockSize, offset);
    if (!n.ok()) {
      return n.error();
    }
    if (n.value() == 0) {
      return engine.FinishHex();
    }
    engine.Update(block.get(), n.value());
    if (count) progress::CountBytes(static_cast<int64_t>(n.value()));
    offset += static_cast<int64_t>(n.value());
  }
}

// FileChecksums of a large file: each engine on a thread of its own.
Result<std::vector<std::string>> ChecksumsSideBySide(io::File& file,
                                                     const std::vector<Digest*>& engines) {
  (void)posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<Result<std::string>> sums(engines.size(), Result<std::string>(std::string()));
  std::atomic<size_t> next{1};  // engine 0 runs on this thread
  auto work = [&](size_t) {
    for (size_t i = next++; i < engines.size(); i = next++) {
      sums[i] = FeedFileAt(file, *engines[i], false);
    }
  };
  // Threads that cannot be started are left out: the others, and this
  // thread after its own engine, take their engines.
  RunWorkers(engines.size() - 1, work, [&] {
    sums[0] = FeedFileAt(file, *engines[0], true);
    work(0);
  });
  std::vector<std::string> hex;
  for (Result<std::string>& sum : sums) {
    if (!sum.ok()) {
      for (Digest* engine : engines) (void)engine->Finish();
      return sum.error();
    }
    hex.push_back(std::move(sum).value());
  }
  return hex;
}

}  // namespace

Result<std::string> FileChecksum(io::File& file, Digest& hsh) {
  std::vector<std::string> sums;
  if (Error err = FeedFile(file, {&hsh}, &sums); err.failed()) {
    (void)hsh.Finish();  // drops what was fed, so the engine serves the next file
    return err;
  }
  return std::move(sums.front());
}

Result<std::vector<std::string>> FileChecksums(io::File& file,
                                               const std::vector<Digest*>& engines) {
  if (engines.size() > 1 && file.SizeAtOpen() >= kDigestPerThreadFrom) {
    return ChecksumsSideBySide(file, engines);
  }
  std::vector<std::string> sums;
  if (Error err = FeedFile(file, engines, &sums); err.failed()) {
    for (Digest* engine : engines) (void)engine->Finish();
    return err;
  }
  return sums;
}

}  // namespace qrw::bagit
