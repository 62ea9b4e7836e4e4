#include "platform/tar/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/strformat.h"

namespace qrw::tar {

// The open file and the block last read from it: headers and small
// entries come out of it, large contents are read straight into the
// caller's buffer.
struct Reader::Source {
  int fd = -1;
  std::string path;
  int64_t file_size = 0;  // when opened
  int64_t offset = 0;     // the file's own offset
  std::vector<char> block;
  int64_t block_start = 0;  // file offset of the block's first byte
  size_t block_used = 0;    // bytes of the file in the block
  // The last move was over content not read: the next read is likely a
  // header alone, so a short block will do.
  bool after_skip = false;

  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// The extension headers read for the entry that follows them.
struct Reader::Pending {
  int64_t bytes = 0;  // of the extension headers read
  PaxAttributes pax;
  std::optional<std::string> longName;
  std::optional<std::string> longLink;
};

namespace {

constexpr size_t kBlockSize = 1 << 20;
// What is read after a skip: a header and its extensions, mostly.
constexpr size_t kBlockAfterSkip = 16 << 10;
// The most read of a format 1.0 sparse map.
constexpr int64_t kMaxSparseMap = 64 << 20;

int64_t Padded(int64_t size) {
  return (size + static_cast<int64_t>(kBlock) - 1) / static_cast<int64_t>(kBlock) *
         static_cast<int64_t>(kBlock);
}

bool IsExtension(char flag) {
  return flag == 'x' || flag == 'g' || flag == 'X' || flag == 'L' || flag == 'K';
}

bool IsRegularFlag(char flag) { return flag == kTypeRegular || flag == '\0'; }

// Types whose header is all there is: POSIX stores no data for them,
// whatever their size field holds.
bool HeaderOnly(char flag) { return flag >= '1' && flag <= '6'; }

bool IsZeroBlock(const unsigned char* block) {
  return std::all_of(block, block + kBlock, [](unsigned char c) { return c == 0; });
}

Error Truncated() { return Error::New("Truncated tar archive"); }

// Sizes beyond any file, which could not even be added to an offset.
constexpr int64_t kMaxSize = int64_t{1} << 60;

Error BadSize() { return Error::New("Damaged tar archive: a header's size is out of range"); }

// The name in a ustar header: the prefix field joined to the name field;
// GNU and old headers use the prefix's room for other things.
std::string HeaderName(const unsigned char* block) {
  std::string name = TextField(block, 100);
  if (std::memcmp(block + 257, "ustar\0", 6) == 0 && block[345] != '\0') {
    name = TextField(block + 345, 155) + "/" + name;
  }
  return name;
}

}  // namespace

Reader::Reader(std::unique_ptr<Source> source) : source_(std::move(source)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  Result<io::File> file = io::File::OpenRegular(path);
  // A file that cannot be opened cannot be checked; one that is no regular
  // file (errnum 0) is simply no tar file.
  if (!file.ok()) {
    return file.error().errnum() != 0 ? file.error().WithKind(ErrorKind::kUnreadable)
                                      : file.error();
  }
  auto source = std::make_unique<Source>();
  source->fd = ::dup(file->fd());
  if (source->fd < 0) return ErrnoError("open", path, errno);
  source->path = path;
  source->file_size = file->SizeAtOpen();
  return std::unique_ptr<Reader>(new Reader(std::move(source)));
}

int Reader::fd() const { return source_->fd; }

Result<size_t> Reader::readAt(void* buf, size_t size, int64_t offset) {
  Source& src = *source_;
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < size) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t inBlock = at - src.block_start;
    if (inBlock >= 0 && inBlock < static_cast<int64_t>(src.block_used)) {
      const size_t n = std::min(size - done, src.block_used - static_cast<size_t>(inBlock));
      std::memcpy(out + done, src.block.data() + inBlock, n);
      done += n;
      continue;
    }
    // Large reads bypass the block; small ones fill it.
    const bool direct = size - done >= kBlockSize;
    if (!direct && src.block.empty()) src.block.resize(kBlockSize);
    char* into = direct ? out + done : src.block.data();
    const size_t want = direct ? size - done : src.after_skip ? kBlockAfterSkip : kBlockSize;
    src.after_skip = false;
    // Read at the file's own offset, which moves with the reading (as
    // others may watch it), seeking only over what is not read.
    if (at != src.offset && ::lseek(src.fd, static_cast<off_t>(at), SEEK_SET) < 0) {
      return ErrnoError("read", src.path, errno).WithKind(ErrorKind::kUnreadable);
    }
    src.offset = at;
    ssize_t n = ::read(src.fd, into, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", src.path, errno).WithKind(ErrorKind::kUnreadable);
    }
    src.offset += n;
    if (n == 0) break;
    if (direct) {
      done += static_cast<size_t>(n);
    } else {
      src.block_start = at;
      src.block_used = static_cast<size_t>(n);
    }
  }
  return done;
}

// One block at `offset`: false at the end of the file, an error when it
// ends inside the block.
Result<bool> Reader::readBlock(unsigned char* block, int64_t offset) {
  Result<size_t> n = readAt(block, kBlock, offset);
  if (!n.ok()) return n.error();
  if (n.value() == 0) return false;
  // Shorter than one block: no tar file at all, or one cut short.
  if (n.value() < kBlock) {
    return offset == 0 ? Error::New("Unrecognized archive format") : Truncated();
  }
  return true;
}

Result<std::optional<Header>> Reader::Next() {
  in_entry_ = false;
  if (finished_) return std::optional<Header>();
  if (storedLeft_ > 0) source_->after_skip = true;
  storedLeft_ = 0;
  sparse_ = false;
  map_.clear();
  Result<std::optional<Header>> next = nextHeader();
  if (!next.ok()) finished_ = true;
  if (next.ok() && next.value()) {
    in_entry_ = true;
    ++entries_;
  }
  return next;
}

Result<std::optional<Header>> Reader::nextHeader() {
  // The entry before must be there whole, its padding included.
  if (next_ > 0) {
    char last = 0;
    Result<size_t> n = readAt(&last, 1, next_ - 1);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return Truncated();
  }
  Pending pending;
  bool extended = false;
  for (;;) {
    unsigned char block[kBlock];
    Result<bool> got = readBlock(block, next_);
    if (!got.ok()) return got.error();
    if (!got.value()) {
      // The file ends where a header would be: after an extension header
      // that is a cut; else an end without the closing blocks.
      if (extended) return Truncated();
      finished_ = true;
      closed_ = next_ == 0;
      return std::optional<Header>();
    }
    if (IsZeroBlock(block)) {
      finished_ = true;
      closed_ = true;
      return std::optional<Header>();
    }
    if (!ChecksumMatches(block)) {
      return Error::New(entries_ == 0 && !extended ? "Unrecognized archive format"
                                                   : "Damaged tar archive");
    }
    const std::optional<int64_t> size = NumericField(block + 124, 12);
    if (!size || *size > kMaxSize) return BadSize();
    next_ += static_cast<int64_t>(kBlock);
    if (!IsExtension(static_cast<char>(block[156]))) {
      Result<Header> header = makeHeader(block, *size, pending);
      if (!header.ok()) return header.error();
      return std::optional<Header>(std::move(header).value());
    }
    if (Error err = readExtension(block, *size, &pending); err.failed()) return err;
    extended = true;
  }
}

// Reads an extension header's content into `pending`.
Error Reader::readExtension(const unsigned char* block, int64_t size, Pending* pending) {
  const char flag = static_cast<char>(block[156]);
  const int64_t start = next_;
  next_ += Padded(size);
  if (flag == 'g') return {};  // global defaults: nothing here takes them
  // Each alone, and all before one entry together, are bounded: a run of
  // them could otherwise grow a sparse map without end.
  pending->bytes += size;
  if (size > kMaxExtensionSize || pending->bytes > 4 * kMaxExtensionSize) {
    return Error::New(Sprintf("Damaged tar archive: extended headers of %d bytes", pending->bytes));
  }
  std::string content(static_cast<size_t>(size), '\0');
  Result<size_t> n = readAt(content.data(), content.size(), start);
  if (!n.ok()) return n.error();
  if (n.value() < content.size()) return Truncated();
  if (flag == 'L' || flag == 'K') {
    std::string text = content.substr(0, content.find('\0'));
    (flag == 'L' ? pending->longName : pending->longLink) = std::move(text);
    return {};
  }
  return ParsePaxRecords(content, &pending->pax);
}

Result<Header> Reader::makeHeader(const unsigned char* block, int64_t sizeField,
                                  Pending& pending) {
  Header header;
  header.typeflag = static_cast<char>(block[156]);
  header.name = pending.pax.path ? *pending.pax.path
                : pending.longName ? *pending.longName
                                   : HeaderName(block);
  header.linkname = pending.pax.linkpath ? *pending.pax.linkpath
                    : pending.longLink   ? *pending.longLink
                                         : TextField(block + 157, 100);
  header.mtime_seconds = pending.pax.mtimeSeconds
                             ? *pending.pax.mtimeSeconds
                             : NumericField(block + 136, 12).value_or(0);
  header.mtime_nanos = pending.pax.mtimeSeconds ? pending.pax.mtimeNanos : 0;
  const int64_t stored = HeaderOnly(header.typeflag) ? 0 : pending.pax.size.value_or(sizeField);
  if (stored > kMaxSize) return BadSize();
  if (header.typeflag == kTypeSparse) {
    if (Error err = skipOldSparseBlocks(block); err.failed()) return err;
  }
  const int64_t dataStart = next_;
  next_ += Padded(stored);
  dataAt_ = dataStart;
  storedLeft_ = stored;
  header.size = stored;
  const bool sparseMap = pending.pax.sparseVersion || pending.pax.sparseMapGiven;
  if (IsRegularFlag(header.typeflag) && sparseMap) {
    if (Error err = startSparse(&header, pending, stored); err.failed()) return err;
  } else if (IsRegularFlag(header.typeflag) && dataStart <= source_->file_size - stored) {
    header.data_offset = dataStart;
  }
  return header;
}

// An old GNU sparse header may be followed by blocks that continue its
// map, before its data: they are passed over (the entry is never
// expanded). Each says in its last byte but seven whether another follows.
Error Reader::skipOldSparseBlocks(const unsigned char* block) {
  bool more = block[482] != 0;
  while (more) {
    unsigned char ext[kBlock];
    Result<bool> got = readBlock(ext, next_);
    if (!got.ok()) return got.error();
    if (!got.value()) return Truncated();
    next_ += static_cast<int64_t>(kBlock);
    more = ext[504] != 0;
  }
  return {};
}

// A pax sparse entry: its map (from the pax records, or for format 1.0
// from the head of its data) checked, and its reading set up.
Error Reader::startSparse(Header* header, Pending& pending, int64_t stored) {
  const PaxAttributes& pax = pending.pax;
  if (pax.sparseName) header->name = *pax.sparseName;
  std::vector<Extent> map = pax.sparseMap;
  int64_t data = stored;
  if (pax.sparseVersion && pax.sparseVersion->first == 1) {
    if (pax.sparseVersion->second != 0) {
      return Error::New(Sprintf("Damaged tar archive: %s is of an unknown sparse format",
                                header->name));
    }
    // The map leads the data, in whole blocks: read a block more at a time
    // until it is complete.
    std::string head;
    size_t mapBytes = 0;
    for (int64_t want = kBlock;; want = std::min(want * 2, std::min(stored, kMaxSparseMap))) {
      if (want > stored || static_cast<int64_t>(head.size()) >= want) {
        return Error::New(Sprintf("Damaged tar archive: the sparse map of %s is malformed",
                                  header->name));
      }
      head.resize(static_cast<size_t>(want));
      Result<size_t> n = readAt(head.data(), head.size(), dataAt_);
      if (!n.ok()) return n.error();
      if (n.value() < head.size()) return Truncated();
      Result<bool> parsed = ParseSparseMap10(head, &map, &mapBytes);
      if (!parsed.ok()) return parsed.error();
      if (parsed.value()) break;
    }
    dataAt_ += static_cast<int64_t>(mapBytes);
    data = stored - static_cast<int64_t>(mapBytes);
  }
  if (!pax.sparseRealSize) {
    return Error::New(Sprintf("Damaged tar archive: sparse entry %s does not give its size",
                              header->name));
  }
  if (Error err = CheckSparseMap(map, *pax.sparseRealSize, data, header->name); err.failed())
    return err;
  header->sparse = true;
  header->size = *pax.sparseRealSize;
  header->holeBytes = *pax.sparseRealSize - data;
  sparse_ = true;
  map_ = std::move(map);
  extent_ = 0;
  expandedAt_ = 0;
  expandedSize_ = header->size;
  storedLeft_ = data;
  return {};
}

Result<size_t> Reader::Read(void* buf, size_t size) {
  if (!in_entry_ || size == 0) return size_t{0};
  if (sparse_) return readSparse(buf, size);
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), storedLeft_));
  if (want == 0) return size_t{0};
  Result<size_t> n = readAt(buf, want, dataAt_);
  if (!n.ok()) return n.error();
  if (n.value() == 0) return Truncated();
  dataAt_ += static_cast<int64_t>(n.value());
  storedLeft_ -= static_cast<int64_t>(n.value());
  return n.value();
}

// The expanded bytes: the stored data of each extent in its place, zeros
// between and after.
Result<size_t> Reader::readSparse(void* buf, size_t size) {
  while (extent_ < map_.size() && map_[extent_].size == 0) ++extent_;
  const int64_t left = expandedSize_ - expandedAt_;
  if (left <= 0) return size_t{0};
  int64_t n = std::min<int64_t>(static_cast<int64_t>(size), left);
  if (extent_ < map_.size() && expandedAt_ >= map_[extent_].offset) {
    const Extent& e = map_[extent_];
    n = std::min(n, e.offset + e.size - expandedAt_);
    Result<size_t> got = readAt(buf, static_cast<size_t>(n), dataAt_);
    if (!got.ok()) return got.error();
    if (got.value() == 0) return Truncated();
    n = static_cast<int64_t>(got.value());
    dataAt_ += n;
    storedLeft_ -= n;
    if (expandedAt_ + n == e.offset + e.size) ++extent_;
  } else {
    // A hole, up to the next extent or the end.
    if (extent_ < map_.size()) n = std::min(n, map_[extent_].offset - expandedAt_);
    std::memset(buf, 0, static_cast<size_t>(n));
  }
  expandedAt_ += n;
  return static_cast<size_t>(n);
}

}  // namespace qrw::tar
