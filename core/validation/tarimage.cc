#include "core/validation/tarimage.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bagit/bagutil/checksum.h"
#include "bagit/linereader.h"
#include "core/validation/tarnames.h"
#include "platform/filepath.h"
#include "platform/io.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

// Paths are packed into blocks of 1 MiB, so that a file needs no allocation of its own for its
// path.
constexpr size_t kPathBlockSize = 1 << 20;

// Turns two digits into a byte: "d4" gives 13 << 4 | 4 = 212. Letters have to be lower case, as
// value() counts from 'a'. A hex text that is too short leaves the rest of the array as it was.
template <size_t N>
void FromHex(const std::string& hex, std::array<uint8_t, N>& bytes) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
  }
}

// The bytes of a file that lie whole in the tar file, read from there each
// time. They are the bytes hashed when the tar was read unless the tar file
// changed since, so their MD5 (`md5`, when known) is checked at the end: a
// changed tar gives a read error rather than a verdict on other bytes.
class TarRangeReader : public io::Reader {
 public:
  TarRangeReader(const io::File& tar, int64_t offset, int64_t size, std::string md5,
                 std::string path)
      : tar_(tar), offset_(offset), left_(size), md5_(std::move(md5)), path_(std::move(path)) {}

  // The MD5 is compared on the call that finds nothing left, so a caller has to read until it gets
  // 0 to learn of a change. checked_ keeps the outcome, so that further reads at the end repeat it
  // without finishing the digest again. Without a known MD5 the content is not compared.
  Result<size_t> Read(void* buf, size_t size) override {
    if (left_ == 0) {
      if (!checked_) same_ = md5_.empty() || digest_.FinishHex() == md5_;
      checked_ = true;
      if (!same_) return changed();
      return size_t{0};
    }
    // Limited to left_, because padding and the next header follow a file's data in a tar file and
    // would otherwise be returned as content.
    Result<size_t> n = tar_.ReadAt(buf, static_cast<size_t>(std::min<int64_t>(
                                             static_cast<int64_t>(size), left_)),
                                   offset_);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return changed();  // the tar file is shorter now
    digest_.Update(buf, n.value());
    offset_ += static_cast<int64_t>(n.value());
    left_ -= static_cast<int64_t>(n.value());
    return n.value();
  }

 private:
  Error changed() const {
    return Error::New(ErrorKind::kMismatch,
                      Sprintf("read %s: the tar file changed while it was being checked", path_));
  }

  // Belongs to the image (see tarFile), so the reader must not outlive the TarImage that made it.
  const io::File& tar_;
  int64_t offset_;
  int64_t left_;
  std::string md5_;
  std::string path_;
  Digest digest_{DigestAlgorithm::kMd5};
  bool checked_ = false;
  bool same_ = false;
};

// The start of a file held as text, up to a line longer than any reader
// takes, then an error in place of the rest.
class CutTextReader : public io::Reader {
 public:
  CutTextReader(std::string_view bytes, std::string path) : view_(bytes), path_(std::move(path)) {}

  Result<size_t> Read(void* buf, size_t size) override {
    Result<size_t> n = view_.Read(buf, size);
    if (n.ok() && n.value() == 0 && size > 0) {
      return Errorf("read %s: a line is longer than %d bytes", path_, bagit::kMaxLineLength);
    }
    return n;
  }

 private:
  io::ViewReader view_;
  std::string path_;
};

// The digests of no bytes, which empty files share instead of storing.
const std::string& EmptyHex(DigestAlgorithm algorithm) {
  // Just two algorithms are known here, and whatever is not MD5 gets the SHA-256 value; callers
  // test the algorithm first.
  static const std::string md5 = Digest(DigestAlgorithm::kMd5).FinishHex();
  static const std::string sha256 = Digest(DigestAlgorithm::kSha256).FinishHex();
  return algorithm == DigestAlgorithm::kMd5 ? md5 : sha256;
}

// fs::WalksBefore, in one pass: element-wise byte order is byte order with
// the separator taken as lower than every other byte.
bool WalkOrderLess(std::string_view a, std::string_view b) {
  const size_t most = std::min(a.size(), b.size());
  const size_t at = static_cast<size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(most), b.begin()).first -
      a.begin());
  // One path is the start of the other: the shorter goes first, so a folder precedes its contents.
  // Otherwise the first differing byte decides: data/a comes before data.txt, because '/' has key
  // 0 and '.' has 47.
  if (at == most) return a.size() < b.size();
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return key(a[at]) < key(b[at]);
}

// A path to sort into walk order, with eight of its bytes in an
// order-keeping form, so that most comparisons need not reach the path.
struct WalkKey {
  // Set by SortFrom for its current depth and overwritten at each deeper level.
  uint64_t key;
  std::string_view path;
  // The number that ends up in walk_: an index into entries_, or one into dirViews_ with kDirBit
  // set.
  uint32_t walk;
};

// The byte in a key: 0 past the path's end, then the separator, then the
// bytes below it moved up by one, so that byte order of keys is walk order.
uint64_t KeyByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // '/' (47) becomes 1, '.' (46) becomes 47 and '0' (48) stays 48, so the result still fits in a
  // byte and 0 stays free for the padding.
  return b == '/' ? 1 : b < '/' ? b + 1 : b;
}

// True when the path ended within the eight bytes of its key, since KeyByte itself does not return
// 0.
bool HasZeroByte(uint64_t key) {
  for (int i = 0; i < 8; ++i, key >>= 8) {
    if ((key & 0xff) == 0) return true;
  }
  return false;
}

// Sorts [first, last), whose paths share their first `depth` bytes, by the
// eight bytes that follow, then each run of equal keys by the next eight,
// and so on. Paths with equal keys that end within them are equal: sorted
// by whole paths all the same, so that the order never rests on the keys.
void SortFrom(std::vector<WalkKey>::iterator first, std::vector<WalkKey>::iterator last,
              size_t depth) {
  for (auto it = first; it != last; ++it) {
    // The first byte ends up highest, so comparing the integers compares the bytes in order. At
    // depth 5, "data/a.txt" gives 61 2f 74 78 74 00 00 00 in hexadecimal: '.' is moved up from 2e,
    // and three zeros pad the end.
    uint64_t key = 0;
    for (size_t i = depth; i < depth + 8; ++i) {
      key = key << 8 | (i < it->path.size() ? KeyByte(it->path[i]) : 0);
    }
    it->key = key;
  }
  auto byKey = [](const WalkKey& a, const WalkKey& b) { return a.key < b.key; };
  if (!std::is_sorted(first, last, byKey)) std::sort(first, last, byKey);
  for (auto run = first; run != last;) {
    auto next = run + 1;
    while (next != last && next->key == run->key) ++next;
    if (next - run > 1) {
      if (HasZeroByte(run->key)) {
        std::sort(run, next,
                  [](const WalkKey& a, const WalkKey& b) { return WalkOrderLess(a.path, b.path); });
      } else {
        // No path in the run has ended yet, so there are bytes left to compare. The recursion ends
        // because each level goes eight bytes further into paths that are shorter than PATH_MAX.
        SortFrom(run, next, depth + 8);
      }
    }
    run = next;
  }
}

// Finds how many leading bytes all the paths have in common and starts the keys after them; those
// bytes would be equal in each key and decide nothing. For "data" and "data/a.txt" that is 4.
void SortInWalkOrder(std::vector<WalkKey>& order) {
  if (order.empty()) return;
  size_t shared = order[0].path.size();
  for (const WalkKey& k : order) {
    const size_t most = std::min(shared, k.path.size());
    shared = static_cast<size_t>(
        std::mismatch(k.path.begin(), k.path.begin() + static_cast<std::ptrdiff_t>(most),
                      order[0].path.begin())
            .first -
        k.path.begin());
  }
  SortFrom(order.begin(), order.end(), shared);
}

// index, findIndex and PutFile all have to start probing from this same value, or an entry would
// not be found again.
size_t HashOf(std::string_view path) { return std::hash<std::string_view>()(path); }

fs::FileInfo InfoOf(const std::string& path, bool dir, int64_t size) {
  fs::FileInfo info;
  info.name = filepath::Base(path);
  // The modes are fixed, not those of the tar entry, and a folder's size is given as 0.
  info.mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  info.size = dir ? 0 : size;
  return info;
}

}  // namespace

// Leaves *algorithm untouched when the name is unknown, so the result has to be tested before it
// is used.
bool DigestAlgorithmNamed(std::string_view name, DigestAlgorithm* algorithm) {
  const std::optional<DigestAlgorithm> named = bagit::AlgorithmNamed(name);
  if (named) *algorithm = *named;
  return named.has_value();
}

// The root is stored as given but compared with cleaned paths in relative(), so it has to be clean
// already.
TarImage::TarImage(std::string root) : root_(std::move(root)) {}

std::string TarImage::Full(std::string_view rel) const {
  if (rel.empty()) return root_;
  std::string full = root_;
  if (!full.ends_with('/')) full += '/';
  full += rel;
  return full;
}

// The length of Full(rel) without building it; the two have to agree. The root "/bags/miami" and
// "data/a.txt" give 11 + 1 + 10 = 22, while the root "/" adds no second separator.
size_t TarImage::fullSize(std::string_view rel) const {
  if (rel.empty()) return root_.size();
  return root_.size() + (root_.ends_with('/') ? 0 : 1) + rel.size();
}

bool TarImage::relative(const std::string& path, std::string* rel) const {
  // Cleaned first, so that ".." elements are resolved before the comparison with the root.
  const std::string clean = filepath::Clean(path);
  if (clean == root_) {
    rel->clear();
    return true;
  }
  // The separator is part of the prefix, so that "/bags/miami2" is not taken for something inside
  // "/bags/miami".
  const std::string prefix = root_.ends_with('/') ? root_ : root_ + "/";
  if (!clean.starts_with(prefix)) return false;
  *rel = clean.substr(prefix.size());
  return true;
}

bool TarImage::IsDir(std::string_view rel) const {
  // The empty path is the bag itself, which exists without being in dirs_.
  return rel.empty() || dirs_.find(rel) != dirs_.end();
}

int64_t TarImage::findIndex(std::string_view rel) const {
  if (slots_.empty()) return -1;
  // The table's size is a power of two (1024, then doubled), so the mask replaces a division.
  const size_t mask = slots_.size() - 1;
  for (size_t at = HashOf(rel) & mask;; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    // Slots hold the entry's index plus one, and 0 means free. Slots are not emptied again, so a
    // free one ends the search; one is always met, as the table is at most half full.
    if (slot == 0) return -1;
    if (entries_[slot - 1].Path() == rel) return slot - 1;
  }
}

void TarImage::index(uint32_t entry) {
  // Kept at most half full, so that probes stay short.
  if (2 * (fileCount_ + 1) > slots_.size()) {
    // The 513th file no longer fits in 1024 slots (2 * 513 = 1026), so all entries go into 2048.
    // fileCount_ starts again from 0 because the calls below count each entry anew; they do not
    // grow the table again, since it has just been doubled.
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
    fileCount_ = 0;
    for (uint32_t slot : old) {
      if (slot != 0) index(slot - 1);
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t at = HashOf(entries_[entry].Path()) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = entry + 1;
  ++fileCount_;
}

const TarImage::FileEntry* TarImage::FindFile(std::string_view rel) const {
  const int64_t at = findIndex(rel);
  return at < 0 ? nullptr : &entries_[static_cast<size_t>(at)];
}

// Resolves `rel` one element at a time, as the kernel does.
TarImage::Lookup TarImage::find(std::string_view rel) const {
  Lookup found;
  // PATH_MAX counts the terminating zero byte, so a path of exactly that length is already too
  // long.
  if (fullSize(rel) >= PATH_MAX) {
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
    // More elements follow, so this one has to be a folder. For "data/a.txt/x" the file data/a.txt
    // gives ENOTDIR; if there were no such file, the result would be ENOENT.
    if (!dir) {
      found.errnum = file != nullptr ? ENOTDIR : ENOENT;
      return found;
    }
    start = end + 1;
  }
}

TarImage::Lookup TarImage::findPath(const std::string& path, std::string* rel) const {
  std::string inside;
  if (rel == nullptr) rel = &inside;
  // A path outside the bag's root does not exist as far as the image is concerned.
  if (!relative(path, rel)) {
    Lookup outside;
    outside.errnum = ENOENT;
    return outside;
  }
  return find(*rel);
}

// Works like "mkdir -p": folders that exist are no error. The loop up from the full path collects
// the ends of the missing prefixes: for "data/a/b" with data present, 8 and then 6. A file in the
// way is found before a folder is added.
Error TarImage::MakeFolders(const std::string& rel) {
  if (fullSize(rel) >= PATH_MAX) return ErrnoError("mkdir", Full(rel), ENAMETOOLONG);
  if (IsDir(rel)) return {};
  // Up to the deepest element that stands; a file there is in the way.
  size_t end = rel.size();
  std::vector<size_t> missing;
  while (end > 0) {
    const std::string_view prefix = std::string_view(rel).substr(0, end);
    if (IsDir(prefix)) break;
    if (FindFile(prefix) != nullptr) return ErrnoError("mkdir", Full(prefix), ENOTDIR);
    missing.push_back(end);
    const size_t slash = rel.rfind('/', end - 1);
    end = slash == std::string::npos ? 0 : slash;
  }
  // Backwards, so that the outer folders are added first. When a name is too long, the folders
  // above it stay, as they would on a disk.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const size_t start = rel.rfind('/', *it - 1);
    const size_t elem = *it - (start == std::string::npos ? 0 : start + 1);
    const std::string prefix = rel.substr(0, *it);
    if (elem > NAME_MAX) return ErrnoError("mkdir", Full(prefix), ENAMETOOLONG);
    dirs_.insert(prefix);
  }
  return {};
}

// Copies the text into the current block and returns a view of the copy. A block is not resized or
// moved once made, so earlier views stay valid; a text that does not fit starts a new block and
// leaves the old one's remaining bytes unused.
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

// Adds a file, or replaces the one with the same path, as unpacking a tar file does. The parents
// are not checked here, but find() needs each of them to be a folder, so MakeFolders has to be
// called for them.
Result<TarImage::FileEntry*> TarImage::PutFile(const std::string& rel, uint32_t order,
                                               int64_t size) {
  if (IsDir(rel)) return ErrnoError("open", Full(rel), EISDIR);
  // For a name without a separator, rfind gives npos, and npos + 1 wraps to 0: the whole path is
  // the name.
  const std::string_view base = std::string_view(rel).substr(rel.rfind('/') + 1);
  if (fullSize(rel) >= PATH_MAX || base.size() > NAME_MAX) {
    return ErrnoError("open", Full(rel), ENAMETOOLONG);
  }
  const int64_t earlier = findIndex(rel);
  const uint32_t at = static_cast<uint32_t>(entries_.size());
  FileEntry& entry = entries_.emplace_back();
  entry.order = order;
  entry.size = size;
  if (earlier >= 0) {
    // In place of the earlier file, in its slot and with its path bytes.
    FileEntry& old = entries_[static_cast<size_t>(earlier)];
    entry.path = old.path;
    entry.pathSize = old.pathSize;
    const size_t mask = slots_.size() - 1;
    size_t slot = HashOf(rel) & mask;
    while (slots_[slot] != static_cast<uint32_t>(earlier) + 1) slot = (slot + 1) & mask;
    // The slot now leads to the new entry, so lookups, Files and Finish no longer see the earlier
    // one. fileCount_ stays as it is, because no slot was added.
    slots_[slot] = at + 1;
    return &entry;
  }
  const std::string_view kept = keep(rel);
  entry.path = kept.data();
  // Fits in 16 bits because the length was checked against PATH_MAX above.
  entry.pathSize = static_cast<uint16_t>(kept.size());
  index(at);
  return &entry;
}

// Notes where the text starts in the tar file, to be read on demand. On false nothing is recorded,
// and the text can be opened later only if HoldText gets its bytes.
bool TarImage::TextInTar(FileEntry* file, int64_t dataOffset) {
  if (tarPath_.empty() || dataOffset < 0) return false;
  file->text = static_cast<int32_t>(texts_.size());
  texts_.push_back({"", dataOffset});
  return true;
}

void TarImage::HoldText(FileEntry* file, std::string bytes, bool cut) {
  file->text = static_cast<int32_t>(texts_.size());
  texts_.push_back({std::move(bytes), -1, cut});
}

void TarImage::SetDigest(FileEntry* file, DigestAlgorithm algorithm, const std::string& hex) {
  std::lock_guard<std::mutex> lock(extraMu_);
  if (algorithm == DigestAlgorithm::kMd5 || algorithm == DigestAlgorithm::kSha256) {
    if (file->digests == kNoDigests) {
      if (hex == EmptyHex(algorithm)) {
        file->have |= static_cast<uint8_t>(DigestBit(algorithm));
        return;
      }
      // Those set before were of no bytes, too.
      file->digests = static_cast<uint32_t>(md5s_.size());
      FromHex(EmptyHex(DigestAlgorithm::kMd5), md5s_.emplace_back());
    }
    if (algorithm == DigestAlgorithm::kMd5) {
      FromHex(hex, md5s_[file->digests]);
    } else {
      while (sha256s_.size() <= file->digests) {
        FromHex(EmptyHex(DigestAlgorithm::kSha256), sha256s_.emplace_back());
      }
      FromHex(hex, sha256s_[file->digests]);
    }
  } else {
    extra_[{file, static_cast<int>(algorithm)}] = hex;
  }
  file->have |= static_cast<uint8_t>(DigestBit(algorithm));
}

void TarImage::NoteSkipped(const std::string& rel, char typeflag) {
  // A longer path names no file a bag could hold.
  if (fullSize(rel) < PATH_MAX) skipped_[rel] = typeflag;
}

std::vector<TarImage::FileEntry*> TarImage::Files() {
  std::vector<FileEntry*> files;
  files.reserve(fileCount_);
  // Goes through the slots and not entries_, which leaves out replaced files; the order is that of
  // the hash table, not of the tar file.
  for (uint32_t slot : slots_) {
    if (slot != 0) files.push_back(&entries_[slot - 1]);
  }
  return files;
}

// Sorts folders and files together for WalkTypes. The views point into the strings of dirs_ and
// the numbers in walk_ index dirViews_ and entries_, so anything added later is missing from walks
// until Finish runs again, which rebuilds the list from the start.
void TarImage::Finish() {
  dirViews_.clear();
  for (const std::string& dir : dirs_) dirViews_.emplace_back(dir);
  std::vector<WalkKey> order;
  order.reserve(dirViews_.size() + fileCount_);
  for (size_t i = 0; i < dirViews_.size(); ++i) {
    order.push_back({0, dirViews_[i], static_cast<uint32_t>(i) | kDirBit});
  }
  for (uint32_t slot : slots_) {
    if (slot != 0) order.push_back({0, entries_[slot - 1].Path(), slot - 1});
  }
  SortInWalkOrder(order);
  walk_.clear();
  walk_.reserve(order.size());
  for (const WalkKey& key : order) walk_.push_back(key.walk);
}

Result<fs::FileInfo> TarImage::Stat(const std::string& path) const {
  const Lookup found = findPath(path);
  if (found.errnum != 0) return ErrnoError("stat", path, found.errnum);
  return InfoOf(path, found.dir, found.file != nullptr ? found.file->size : 0);
}

Result<std::unique_ptr<io::Reader>> TarImage::open(const std::string& full) const {
  const Lookup found = findPath(full);
  if (found.errnum != 0) return ErrnoError("open", full, found.errnum);
  if (found.dir) return ErrnoError("read", full, EISDIR);
  // The file is known, so Stat works on it, but neither TextInTar nor HoldText was called for it.
  if (found.file->text < 0) {
    return Errorf("read %s: the tar file's bytes of it are not held", full);
  }
  return textReader(*found.file, full);
}

Result<std::unique_ptr<io::Reader>> TarImage::textReader(const FileEntry& file,
                                                         const std::string& full) const {
  const Text& text = texts_[static_cast<size_t>(file.text)];
  if (text.cut) return std::unique_ptr<io::Reader>(new CutTextReader(text.bytes, full));
  if (text.offset < 0) return std::unique_ptr<io::Reader>(new io::ViewReader(text.bytes));
  Result<const io::File*> tar = tarFile();
  if (!tar.ok()) return tar.error();
  return std::unique_ptr<io::Reader>(new TarRangeReader(
      *tar.value(), text.offset, file.size, digestHex(file, DigestAlgorithm::kMd5), full));
}

void TarImage::OpenTextSource() {
  if (tarPath_.empty()) return;
  Result<io::File> opened = io::File::OpenRegular(tarPath_);
  if (opened.ok()) {
    tar_.emplace(std::move(opened).value());
  } else {
    tarError_ = opened.error().WithKind(ErrorKind::kUnreadable);
  }
}

Result<const io::File*> TarImage::tarFile() const {
  if (!tar_) return tarError_.failed() ? tarError_ : Errorf("read %s: not opened", tarPath_);
  // A tar removed since it was read is read no more, as if opened now.
  if (Result<fs::FileInfo> there = fs::Stat(tarPath_); !there.ok()) {
    return ErrnoError("open", tarPath_, there.error().errnum()).WithKind(ErrorKind::kUnreadable);
  }
  return &*tar_;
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
  const Lookup top = findPath(root, &rel);
  if (top.errnum != 0) return ErrnoError("lstat", root, top.errnum);
  const int skipDir = fs::SkipDir().errnum();
  if (Error err = fn(root, top.dir); err.failed()) {
    return top.dir && err.errnum() == skipDir ? Error() : err;
  }
  if (!top.dir) return {};
  std::string prefix = filepath::Clean(root);
  if (prefix != "/") prefix += '/';
  size_t at = 0;
  if (!rel.empty()) {
    at = static_cast<size_t>(
        std::lower_bound(walk_.begin(), walk_.end(), rel,
                         [this](uint32_t w, const std::string& key) {
                           return WalkOrderLess(walkPath(w), key);
                         }) -
        walk_.begin());
    if (at < walk_.size() && walkPath(walk_[at]) == rel) ++at;
  }
  const std::string below = rel.empty() ? "" : rel + "/";
  std::string skipping;
  for (; at < walk_.size() && walkPath(walk_[at]).starts_with(below); ++at) {
    const std::string_view path = walkPath(walk_[at]);
    const bool isDir = (walk_[at] & kDirBit) != 0;
    if (!skipping.empty() && path.starts_with(skipping)) continue;
    skipping.clear();
    Error err = fn(prefix + std::string(path.substr(below.size())), isDir);
    if (err.ok()) continue;
    if (!isDir || err.errnum() != skipDir) return err;
    skipping = std::string(path) + "/";
  }
  return {};
}

std::string TarImage::digestHex(const FileEntry& file, DigestAlgorithm algorithm) const {
  if ((file.have & DigestBit(algorithm)) == 0) return "";
  if (algorithm == DigestAlgorithm::kMd5 || algorithm == DigestAlgorithm::kSha256) {
    if (algorithm == DigestAlgorithm::kMd5) {
      return file.digests == kNoDigests ? EmptyHex(algorithm) : HexEncode(md5s_[file.digests]);
    }
    // A SHA-256 without its slot was set while the file's digests were
    // those of no bytes.
    return file.digests == kNoDigests || file.digests >= sha256s_.size()
               ? EmptyHex(algorithm)
               : HexEncode(sha256s_[file.digests]);
  }
  std::lock_guard<std::mutex> lock(extraMu_);
  auto it = extra_.find({&file, static_cast<int>(algorithm)});
  return it == extra_.end() ? "" : it->second;
}

Result<std::string> TarImage::Checksum(const std::string& dir, const std::string& rel,
                                       std::string_view algorithm, Digest& engine) const {
  // A clean path below the bag needs neither joining nor cleaning; this
  // runs once for every line of a manifest.
  std::string inside;
  Lookup found;
  // The folder is the same for every line: its place in the image is kept
  // from the last call on this thread.
  thread_local struct {
    const TarImage* image = nullptr;
    std::string root, dir, rel;
    bool inside = false;
  } last;
  // The remembered result depends on the root and the folder alone, so both are compared as well
  // as the address, which a later image may share with an earlier one.
  if (last.image != this || last.root != root_ || last.dir != dir) {
    last.image = this;
    last.root = root_;
    last.dir = dir;
    last.inside = relative(dir, &last.rel);
  }
  const std::string& dirRel = last.rel;
  if (IsCleanRelative(rel) && last.inside) {
    // For the root "/bags/miami" and the folder "/bags/miami/data", dirRel is "data" and "a.txt"
    // becomes "data/a.txt". A path such as "./a.txt" takes the branch below, where Join cleans it.
    inside = dirRel.empty() ? rel : dirRel + "/" + rel;
    found = find(inside);
  } else if (relative(filepath::Join(dir, rel), &inside)) {
    found = find(inside);
  } else {
    found.errnum = ENOENT;
  }
  // A function, so that the full path is built only for errors and readers and not for each line
  // answered from a stored digest.
  auto full = [&] { return filepath::Join(dir, rel); };
  if (found.errnum != 0) return ErrnoError("open", full(), found.errnum);
  if (found.dir) return ErrnoError("read", full(), EISDIR);
  const FileEntry& file = *found.file;
  DigestAlgorithm which{};
  if (DigestAlgorithmNamed(algorithm, &which)) {
    if (std::string hex = digestHex(file, which); !hex.empty()) return hex;
  }
  // No stored digest, so the text is hashed with the caller's engine, which has to be one for
  // `algorithm`.
  if (file.text >= 0) {
    Result<std::unique_ptr<io::Reader>> bytes = textReader(file, full());
    Result<int64_t> fed = bytes.ok() ? io::Copy(engine, *bytes.value())
                                     : Result<int64_t>(bytes.error());
    if (!fed.ok()) {
      (void)engine.Finish();  // starts over for the next file
      return fed.error();
    }
    return engine.FinishHex();
  }
  return Errorf("read %s: its %s digest was not taken from the tar file", full(), algorithm);
}

}  // namespace qrw
