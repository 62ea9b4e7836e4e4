/*
 * Answers stat, open, walk and checksum calls for a bag from memory, as if its files lay on disk
 * under the root. MakeFolders and PutFile build the tree, then HoldText and SetDigest attach bytes
 * or digests to the entries PutFile returned. Finish then sorts the names for WalkTypes, so it
 * must run after the last name is added. Lookups turn a path into a name relative to the root and
 * resolve it through the same element-by-element search, so failures carry the errno values a file
 * system would give.
 */
#include "core/tarimage.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/filepath.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr size_t kPathBlockSize = 1 << 20;

// The bits are collected in a uint8_t, so an enumerator used here must stay below 8.
constexpr int Bit(DigestAlgorithm algorithm) { return 1 << static_cast<int>(algorithm); }

std::string Hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

// Takes lower-case digits only, as Hex writes them: "a7" gives 10 << 4 | 7 = 167. Text that is too
// short leaves the remaining bytes as they were, and digits beyond N bytes are ignored.
template <size_t N>
void FromHex(const std::string& hex, std::array<uint8_t, N>& bytes) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
  }
}

// A stream over bytes that outlive it.
class ViewReader : public io::Reader {
 public:
  explicit ViewReader(std::string_view bytes) : bytes_(bytes) {}
  // Consumes the view from the front, so a Read after the last byte returns 0, which marks the
  // end.
  Result<size_t> Read(void* buf, size_t size) override {
    const size_t n = std::min(size, bytes_.size());
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

fs::FileInfo InfoOf(const std::string& path, bool dir, int64_t size) {
  fs::FileInfo info;
  info.name = filepath::Base(path);
  info.mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  info.size = dir ? 0 : size;
  return info;
}

}  // namespace

// Upper-case letters of `name` are lowered before comparing, so "SHA256" matches "sha256". When
// nothing matches, *algorithm is left untouched.
bool DigestAlgorithmNamed(std::string_view name, DigestAlgorithm* algorithm) {
  static constexpr std::pair<std::string_view, DigestAlgorithm> kNames[] = {
      {"md5", DigestAlgorithm::kMd5},       {"sha1", DigestAlgorithm::kSha1},
      {"sha224", DigestAlgorithm::kSha224}, {"sha256", DigestAlgorithm::kSha256},
      {"sha384", DigestAlgorithm::kSha384}, {"sha512", DigestAlgorithm::kSha512}};
  for (const auto& [known, value] : kNames) {
    if (name.size() == known.size() &&
        std::equal(name.begin(), name.end(), known.begin(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
      *algorithm = value;
      return true;
    }
  }
  return false;
}

TarImage::TarImage(std::string root) : root_(std::move(root)) {}

std::string TarImage::Full(std::string_view rel) const {
  if (rel.empty()) return root_;
  std::string full = root_;
  if (!full.ends_with('/')) full += '/';
  full += rel;
  return full;
}

// The slash at the end of the prefix keeps siblings out: with root "/w/bag", the path "/w/bag2/x"
// is not inside. The root itself gives an empty `rel`, which IsDir takes as a folder.
bool TarImage::relative(const std::string& path, std::string* rel) const {
  const std::string clean = filepath::Clean(path);
  if (clean == root_) {
    rel->clear();
    return true;
  }
  const std::string prefix = root_.ends_with('/') ? root_ : root_ + "/";
  if (!clean.starts_with(prefix)) return false;
  *rel = clean.substr(prefix.size());
  return true;
}

bool TarImage::IsDir(std::string_view rel) const {
  return rel.empty() || dirs_.find(rel) != dirs_.end();
}

const TarImage::FileEntry* TarImage::FindFile(std::string_view rel) const {
  auto it = files_.find(rel);
  return it == files_.end() ? nullptr : it->second;
}

// Resolves `rel` one element at a time, as the kernel does.
TarImage::Lookup TarImage::find(std::string_view rel) const {
  Lookup found;
  // PATH_MAX counts the terminating null byte, so a path of exactly that length is already too
  // long.
  if (Full(rel).size() >= PATH_MAX) {
    found.errnum = ENAMETOOLONG;
    return found;
  }
  if (rel.empty()) {
    found.dir = true;
    return found;
  }
  for (size_t start = 0;;) {
    const size_t end = rel.find('/', start);
    const std::string_view elem = rel.substr(start, end - start);
    const std::string_view prefix = rel.substr(0, end);
    if (elem.size() > NAME_MAX) {
      found.errnum = ENAMETOOLONG;
      return found;
    }
    const bool dir = IsDir(prefix);
    const FileEntry* file = dir ? nullptr : FindFile(prefix);
    if (end == std::string_view::npos) {
      found.dir = dir;
      found.file = file;
      if (!dir && file == nullptr) found.errnum = ENOENT;
      return found;
    }
    // More elements follow, so this one has to be a folder. For "data/a.txt/x" with a file
    // "data/a.txt", the second step ends in ENOTDIR; if nothing had that name it would be ENOENT.
    if (!dir) {
      found.errnum = file != nullptr ? ENOTDIR : ENOENT;
      return found;
    }
    start = end + 1;
  }
}

Error TarImage::MakeFolders(const std::string& rel) {
  const std::string full = Full(rel);
  if (full.size() >= PATH_MAX) return ErrnoError("mkdir", full, ENAMETOOLONG);
  if (IsDir(rel)) return {};
  // Up to the deepest element that stands; a file there is in the way.
  size_t end = rel.size();
  // End offsets of the folders to create, deepest first. For "data/a/b" with only "data" present
  // they are 8 and 6, and the loop below runs backwards to add "data/a" before "data/a/b".
  std::vector<size_t> missing;
  while (end > 0) {
    const std::string_view prefix = std::string_view(rel).substr(0, end);
    if (IsDir(prefix)) break;
    if (FindFile(prefix) != nullptr) return ErrnoError("mkdir", Full(prefix), ENOTDIR);
    missing.push_back(end);
    const size_t slash = rel.rfind('/', end - 1);
    end = slash == std::string::npos ? 0 : slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const size_t start = rel.rfind('/', *it - 1);
    const size_t elem = *it - (start == std::string::npos ? 0 : start + 1);
    const std::string prefix = rel.substr(0, *it);
    // Parents added before a name that is too long stay in the image, whereas a file in the way is
    // found above before anything is added.
    if (elem > NAME_MAX) return ErrnoError("mkdir", Full(prefix), ENAMETOOLONG);
    dirs_.insert(prefix);
  }
  return {};
}

// Copies the text into a block whose memory does not move when more blocks are added, so the
// returned view stays valid as names accumulate. A text larger than the usual block gets one of
// its own size.
std::string_view TarImage::keep(std::string_view text) {
  if (blocks_.empty() || blockUsed_ + text.size() > blockSize_) {
    blockSize_ = std::max(kPathBlockSize, text.size());
    blocks_.push_back(std::unique_ptr<char[]>(new char[blockSize_]));
    blockUsed_ = 0;
  }
  char* at = blocks_.back().get() + blockUsed_;
  std::memcpy(at, text.data(), text.size());
  blockUsed_ += text.size();
  return std::string_view(at, text.size());
}

// The parent folders are not checked here. They must come from MakeFolders, or find will stop at
// the absent parent and never reach the file.
Result<TarImage::FileEntry*> TarImage::PutFile(const std::string& rel, uint32_t order,
                                               int64_t size) {
  const std::string full = Full(rel);
  if (IsDir(rel)) return ErrnoError("open", full, EISDIR);
  const std::string_view base = std::string_view(rel).substr(rel.rfind('/') + 1);
  if (full.size() >= PATH_MAX || base.size() > NAME_MAX) {
    return ErrnoError("open", full, ENAMETOOLONG);
  }
  // files_ and the caller both hold this address, so entries_ must not move its elements as it
  // grows.
  FileEntry& entry = entries_.emplace_back();
  entry.order = order;
  entry.size = size;
  auto it = files_.find(rel);
  if (it != files_.end()) {
    // A repeated name leads to the newest entry, as a later member of an archive replaces an
    // earlier one. The earlier entry stays in entries_, so pointers to it remain usable, but
    // lookups and Files no longer reach it.
    it->second = &entry;
  } else {
    files_.emplace(keep(rel), &entry);
  }
  return &entry;
}

void TarImage::HoldText(FileEntry* file, std::string bytes) {
  // The index into texts_ marks the bytes as held; a negative value means there are none.
  file->text = static_cast<int32_t>(texts_.size());
  texts_.push_back(std::move(bytes));
}

void TarImage::SetDigest(FileEntry* file, DigestAlgorithm algorithm, const std::string& hex) {
  // The lock covers both extra_, which is shared by the files, and the update of `have`, where two
  // digests set at once could otherwise lose a bit.
  std::lock_guard<std::mutex> lock(extraMu_);
  if (algorithm == DigestAlgorithm::kMd5) {
    FromHex(hex, file->md5);
  } else if (algorithm == DigestAlgorithm::kSha256) {
    FromHex(hex, file->sha256);
  } else {
    extra_[{file, static_cast<int>(algorithm)}] = hex;
  }
  file->have |= static_cast<uint8_t>(Bit(algorithm));
}

void TarImage::NoteSkipped(const std::string& rel, char typeflag) { skipped_[rel] = typeflag; }

char TarImage::SkippedAs(std::string_view rel) const {
  // A regular file of the same name wins over a skipped entry, whichever was noted first.
  if (FindFile(rel) != nullptr) return 0;
  auto it = skipped_.find(std::string(rel));
  return it == skipped_.end() ? 0 : it->second;
}

std::vector<TarImage::FileEntry*> TarImage::Files() {
  std::vector<FileEntry*> files;
  files.reserve(files_.size());
  for (auto& [path, entry] : files_) files.push_back(entry);
  return files;
}

void TarImage::Finish() {
  // Rebuilt from nothing, so Finish may run again after more names are added. The order must be
  // the one WalkTypes searches by.
  walk_.clear();
  walk_.reserve(dirs_.size() + files_.size());
  for (const std::string& dir : dirs_) walk_.emplace_back(dir, true);
  for (const auto& [path, entry] : files_) walk_.emplace_back(path, false);
  std::sort(walk_.begin(), walk_.end(),
            [](const auto& a, const auto& b) { return fs::WalksBefore(a.first, b.first); });
}

Result<fs::FileInfo> TarImage::Stat(const std::string& path) const {
  std::string rel;
  Lookup found;
  if (relative(path, &rel)) {
    found = find(rel);
  } else {
    found.errnum = ENOENT;
  }
  if (found.errnum != 0) return ErrnoError("stat", path, found.errnum);
  return InfoOf(path, found.dir, found.file != nullptr ? found.file->size : 0);
}

Result<std::unique_ptr<io::Reader>> TarImage::open(const std::string& full) const {
  std::string rel;
  Lookup found;
  if (relative(full, &rel)) {
    found = find(rel);
  } else {
    found.errnum = ENOENT;
  }
  if (found.errnum != 0) return ErrnoError("open", full, found.errnum);
  // Reported as a failed read because a disk lets a folder be opened read-only and refuses only
  // the reading.
  if (found.dir) return ErrnoError("read", full, EISDIR);
  if (found.file->text < 0) {
    return Errorf("read %s: the tar file's bytes of it are not held", full);
  }
  // The reader looks straight into texts_ without a copy, so it must not outlive the image.
  return std::unique_ptr<io::Reader>(
      new ViewReader(texts_[static_cast<size_t>(found.file->text)]));
}

Result<std::unique_ptr<io::Reader>> TarImage::OpenBeneath(const std::string& dir,
                                                          const std::string& rel) const {
  return open(filepath::Join(dir, rel));
}

Result<std::unique_ptr<io::Reader>> TarImage::OpenRegular(const std::string& path) const {
  return open(path);
}

Error TarImage::WalkTypes(const std::string& root, const fs::WalkTypeFunc& fn) const {
  std::string rel;
  Lookup top;
  if (relative(root, &rel)) {
    top = find(rel);
  } else {
    top.errnum = ENOENT;
  }
  if (top.errnum != 0) return ErrnoError("lstat", root, top.errnum);
  const int skipDir = fs::SkipDir().errnum();
  if (Error err = fn(root, top.dir)) {
    // SkipDir for a top folder ends the walk without an error; other errors go back to the caller.
    return top.dir && err.errnum() == skipDir ? Error() : err;
  }
  if (!top.dir) return {};
  std::string prefix = filepath::Clean(root);
  if (prefix != "/") prefix += '/';
  size_t at = 0;
  if (!rel.empty()) {
    // Binary search for the starting folder, which is then stepped over because `fn` has already
    // seen it. Its contents follow it in the sorted list, so the loop can stop at the first name
    // not starting with `below`.
    at = static_cast<size_t>(
        std::lower_bound(walk_.begin(), walk_.end(), rel,
                         [](const auto& entry, const std::string& key) {
                           return fs::WalksBefore(entry.first, key);
                         }) -
        walk_.begin());
    if (at < walk_.size() && walk_[at].first == rel) ++at;
  }
  const std::string below = rel.empty() ? "" : rel + "/";
  std::string skipping;
  for (; at < walk_.size() && walk_[at].first.starts_with(below); ++at) {
    const auto& [path, isDir] = walk_[at];
    if (!skipping.empty() && path.starts_with(skipping)) continue;
    skipping.clear();
    // Names are handed out under the root as the caller gave it, cleaned: walking "/w/bag/data"
    // turns the entry "data/a.txt" into "/w/bag/data/a.txt".
    Error err = fn(prefix + std::string(path.substr(below.size())), isDir);
    if (!err) continue;
    // SkipDir counts only for a folder; returned for a file, it ends the walk as an error.
    if (!isDir || err.errnum() != skipDir) return err;
    // With the slash, skipping "data/a" passes over "data/a/x" but not "data/ab".
    skipping = std::string(path) + "/";
  }
  return {};
}

// Prefers a digest recorded by SetDigest and otherwise hashes the held bytes. `engine` must arrive
// unused and be of the named algorithm, since the bytes are simply fed to it.
Result<std::string> TarImage::Checksum(const std::string& dir, const std::string& rel,
                                       std::string_view algorithm, Digest& engine) const {
  const std::string full = filepath::Join(dir, rel);
  std::string inside;
  Lookup found;
  if (relative(full, &inside)) {
    found = find(inside);
  } else {
    found.errnum = ENOENT;
  }
  if (found.errnum != 0) return ErrnoError("open", full, found.errnum);
  if (found.dir) return ErrnoError("read", full, EISDIR);
  const FileEntry& file = *found.file;
  DigestAlgorithm which{};
  if (DigestAlgorithmNamed(algorithm, &which) && (file.have & Bit(which)) != 0) {
    if (which == DigestAlgorithm::kMd5) return Hex(file.md5.data(), file.md5.size());
    if (which == DigestAlgorithm::kSha256) return Hex(file.sha256.data(), file.sha256.size());
    std::lock_guard<std::mutex> lock(extraMu_);
    auto it = extra_.find({&file, static_cast<int>(which)});
    if (it != extra_.end()) return it->second;
  }
  if (file.text >= 0) {
    engine.Update(texts_[static_cast<size_t>(file.text)]);
    return engine.FinishHex();
  }
  return Errorf("read %s: its %s digest was not taken from the tar file", full, algorithm);
}

}  // namespace qrw
