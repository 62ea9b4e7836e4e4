#include "bagit/payload.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/ordered_run.h"
#include "platform/strformat.h"

namespace qrw::bagit {
namespace {

// Payload and bag directories are made with these bits (less the umask).
constexpr mode_t kPayloadDirMode = 0766;

// The path of `path` below the walk's `root` ("" for the root itself).
// Walked paths are `root` joined with the names below it, so the cleaned
// root is always their prefix.
std::string BelowRoot(const std::string& root, const std::string& path) {
  std::string base = filepath::Clean(root);
  if (path == root || path == base) {
    return "";
  }
  if (base == ".") {
    return path;
  }
  std::string prefix = base.back() == filepath::kSeparator ? base : base + filepath::kSeparator;
  if (path.compare(0, prefix.size(), prefix) == 0) {
    return path.substr(prefix.size());
  }
  return path;
}

// Whether `dst` exists and is the file already open as `src`, reached by
// another spelling (a symbolic link on the way, or a hard link).
bool SameFile(const io::File& src, const std::string& dst) {
  struct stat src_st {};
  struct stat dst_st {};
  return fstat(src.fd(), &src_st) == 0 && stat(dst.c_str(), &dst_st) == 0 &&
         src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino;
}

}  // namespace

Result<Payload> NewPayload(const std::string& location, const BagContents& contents) {
  std::string dir = filepath::Clean(location);
  Result<fs::FileInfo> info = contents.Stat(dir);
  if (!info.ok() && fs::IsNotExist(info.error())) {
    return Errorf("Payload directory does not exist! Returned: %v", info.error());
  }
  return Payload(std::move(dir));
}

Result<std::string> Payload::Add(const std::string& srcPath, const std::string& dstPath,
                                 const Manifest& m) const {
  std::unique_ptr<Digest> digest = m.hashFunc()();
  Result<io::File> src = io::File::Open(srcPath);
  if (!src.ok()) {
    return src.error();
  }
  std::string dst = filepath::Join(dir_, dstPath);
  Result<std::string> abs_src = filepath::Abs(srcPath);
  if (!abs_src.ok()) {
    return abs_src.error();
  }
  Result<std::string> abs_dst = filepath::Abs(dst);
  if (!abs_dst.ok()) {
    return abs_dst.error();
  }
  if (abs_src.value() == abs_dst.value() || SameFile(src.value(), dst)) {
    // Already in its place: only its checksum is needed. Creating the
    // destination would truncate the source before it is read.
    if (Result<int64_t> copied = io::Copy(*digest, src.value()); !copied.ok()) {
      return copied.error();
    }
    return digest->FinishHex();
  }
  if (Error err = fs::MkdirAll(filepath::Dir(dst), kPayloadDirMode); err.failed()) {
    return err;
  }
  Result<io::File> out = io::File::Create(dst);
  if (!out.ok()) {
    return out.error();
  }
  io::MultiWriter both({&out.value(), digest.get()});
  if (Result<int64_t> copied = io::Copy(both, src.value()); !copied.ok()) {
    return copied.error();
  }
  if (Error err = out->Close(); err.failed()) {
    return err;
  }
  return digest->FinishHex();
}

AddAllResult Payload::AddAll(const std::string& src, const Manifest& m) const {
  std::vector<std::string> gathered;
  Error walk_err = fs::Walk(src, [&](const std::string& path, const fs::FileInfo& info) {
    if (!info.is_dir()) {
      gathered.push_back(path);
    }
    return Error();
  });

  // Destinations keep each file's place below `src`; they begin with a
  // separator unless `src` ends with one, as callers joining them expect.
  const bool src_has_separator = !src.empty() && src.back() == filepath::kSeparator;
  auto destination = [&](const std::string& path) {
    std::string below = BelowRoot(src, path);
    return (src_has_separator || below.empty()) ? below : filepath::kSeparator + below;
  };

  AddAllResult result;
  if (walk_err.failed()) {
    result.errors.push_back(walk_err);
  }
  CopyFunc copy = copy_for_testing_;
  if (!copy) {
    copy = [this](const std::string& s, const std::string& d, const Manifest& man) {
      return Add(s, d, man);
    };
  }

  // Up to kMaxParallelCopies workers take the files in turn; each copy's
  // outcome has its own slot, so the results are gathered in walk order.
  std::vector<Result<std::string>> sums(gathered.size(), std::string());
  std::atomic<size_t> next{0};
  RunWorkers(std::min<size_t>(kMaxParallelCopies, gathered.size()), [&](size_t) {
    for (size_t i = next++; i < gathered.size(); i = next++) {
      sums[i] = copy(gathered[i], destination(gathered[i]), m);
    }
  });
  for (size_t i = 0; i < gathered.size(); ++i) {
    if (!sums[i].ok()) {
      result.errors.push_back(sums[i].error());
    }
    result.checksums[destination(gathered[i])] = sums[i].ok() ? sums[i].value() : std::string();
  }
  return result;
}

OctetStream Payload::OctetStreamSum() const {
  OctetStream sum;
  (void)fs::Walk(dir_, [&](const std::string&, const fs::FileInfo& info) {
    if (!info.is_dir()) {
      sum.octets += info.size;
      ++sum.streams;
    }
    return Error();
  });
  return sum;
}

}  // namespace qrw::bagit
