#include "platform/tar/reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qrw::tar {

// The open file and libarchive's handle on it. libarchive pulls blocks
// through the callbacks below.
struct Reader::Source {
  int fd = -1;
  std::string path;
  archive* ar = nullptr;
  std::vector<char> block;
  int64_t block_start = 0;  // file offset of the block's first byte
  size_t block_used = 0;    // bytes of the file in the block
  int64_t bytes_read = 0;   // from the file so far
  int64_t file_size = 0;    // when opened
  bool read_failed = false;
  // The last move was a seek over content: the next entry's content is
  // likely to be skipped too, so only its header is worth reading.
  bool after_skip = false;

  ~Source() {
    if (ar != nullptr) archive_read_free(ar);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr size_t kBlockSize = 1 << 20;
// What is read after a seek: a header and its extensions, mostly.
constexpr size_t kBlockAfterSkip = 16 << 10;

la_ssize_t ReadBlock(archive* ar, void* client, const void** buffer) {
  auto* src = static_cast<Reader::Source*>(client);
  const size_t want = src->after_skip ? kBlockAfterSkip : src->block.size();
  src->after_skip = false;
  while (true) {
    ssize_t n = ::read(src->fd, src->block.data(), want);
    if (n >= 0) {
      src->block_start = src->bytes_read;
      src->block_used = static_cast<size_t>(n);
      src->bytes_read += n;
      *buffer = src->block.data();
      return n;
    }
    if (errno == EINTR) continue;
    src->read_failed = true;
    archive_set_error(ar, errno, "read %s: %s", src->path.c_str(), std::strerror(errno));
    return -1;
  }
}

// Skips forward without reading, where the file allows seeking; libarchive
// falls back to reading when 0 is returned.
la_int64_t SkipBytes(archive*, void* client, la_int64_t request) {
  auto* src = static_cast<Reader::Source*>(client);
  off_t here = ::lseek(src->fd, 0, SEEK_CUR);
  if (here < 0) return 0;
  struct stat st{};
  if (::fstat(src->fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Never seek past the end: the reader must see a truncated archive.
  la_int64_t room = static_cast<la_int64_t>(st.st_size) - here;
  la_int64_t skip = request < room ? request : room;
  if (skip <= 0) return 0;
  if (::lseek(src->fd, static_cast<off_t>(skip), SEEK_CUR) < 0) return 0;
  src->bytes_read += skip;
  src->after_skip = true;
  return skip;
}

// libarchive's error; a failure to read the file itself is kUnreadable.
Error ArchiveError(archive* ar, bool readFailed) {
  const char* text = archive_error_string(ar);
  Error err = Error::New(text != nullptr ? text : "unknown tar reading error");
  return readFailed ? err.WithKind(ErrorKind::kUnreadable) : err;
}

char TypeFlag(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return kTypeHardLink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return kTypeRegular;
    case AE_IFLNK: return kTypeSymlink;
    case AE_IFCHR: return kTypeCharDevice;
    case AE_IFBLK: return kTypeBlockDevice;
    case AE_IFDIR: return kTypeDirectory;
    case AE_IFIFO: return kTypeFifo;
    default: return kTypeOther;
  }
}

// libarchive gives a name in the current locale's form when it can convert
// it, else in UTF-8 (pax names in the "C" locale).
std::string EntryName(archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* name = archive_entry_pathname_utf8(entry)) return name;
  return "";
}

std::string LinkName(archive_entry* entry) {
  const char* target = archive_entry_hardlink(entry);
  if (target == nullptr) target = archive_entry_symlink(entry);
  if (target == nullptr) target = archive_entry_symlink_utf8(entry);
  return target != nullptr ? target : "";
}

// The entry's own ustar header in the file: the first header at the
// entry's position that is not a pax or GNU long-name extension. Its type
// flag tells what libarchive merges (contiguous files ('7') read as regular
// ones), and the content starts right after it. A header is mostly still in
// the block last read, which saves a read of the file per entry.
struct RawHeader {
  char flag = kTypeRegular;  // kTypeRegular when the file cannot be read there
  int64_t dataStart = -1;    // -1 when unknown
};

RawHeader RawHeaderAt(const Reader::Source& src, int64_t position) {
  constexpr int kMaxExtensions = 16;
  unsigned char block[512];
  for (int i = 0; i < kMaxExtensions; ++i) {
    const int64_t inBlock = position - src.block_start;
    if (inBlock >= 0 && static_cast<uint64_t>(inBlock) + sizeof block <= src.block_used) {
      std::memcpy(block, src.block.data() + inBlock, sizeof block);
    } else if (::pread(src.fd, block, sizeof block, static_cast<off_t>(position)) !=
               static_cast<ssize_t>(sizeof block)) {
      return {};
    }
    const char flag = static_cast<char>(block[156]);
    if (flag != 'x' && flag != 'g' && flag != 'L' && flag != 'K' && flag != 'X') {
      return {flag, position + 512};
    }
    // Octal size field; base-256 sizes belong to huge entries, not headers.
    int64_t size = 0;
    for (int k = 124; k < 136 && block[k] >= '0' && block[k] <= '7'; ++k) {
      size = size * 8 + (block[k] - '0');
    }
    position += 512 + (size + 511) / 512 * 512;
  }
  return {};
}

// The content's offset, when the header is a plain file's ('0', or NUL in
// old archives), libarchive has read up to that very place (so no header
// of a kind it merges lies between), and the content fits in the file.
int64_t PlainDataOffset(const Reader::Source& src, archive_entry* entry, const RawHeader& raw) {
  if (raw.dataStart < 0 || (raw.flag != kTypeRegular && raw.flag != '\0')) return -1;
  if (archive_filter_bytes(src.ar, 0) != raw.dataStart) return -1;
  const int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  if (size < 0 || raw.dataStart > src.file_size - size) return -1;
  return raw.dataStart;
}

// A regular entry as libarchive reports it may be sparse, or contiguous.
// *paxSparse tells a sparse entry of type 0 from a GNU 'S' one. *dataOffset
// is set for a plain file whose content lies whole in the file.
char RegularKind(const Reader::Source& src, archive_entry* entry, bool* paxSparse,
                 int64_t* dataOffset) {
  const RawHeader raw = RawHeaderAt(src, archive_read_header_position(src.ar));
  if (archive_entry_sparse_count(entry) > 0) {
    *paxSparse = raw.flag != kTypeSparse;
    return kTypeSparse;
  }
  if (raw.flag == kTypeContiguous || raw.flag == kTypeSparse) return raw.flag;
  *dataOffset = PlainDataOffset(src, entry, raw);
  return kTypeRegular;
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

// Opens the archive on the file. libarchive reads the first block here to
// recognize the format, so a file that is no tar archive fails now.
Error Reader::Start() {
  started_ = true;
  source_->block.resize(kBlockSize);
  source_->ar = archive_read_new();
  if (source_->ar == nullptr) return Error::New("cannot allocate a tar reader");
  archive* ar = source_->ar;
  // The tar format only (ustar, pax and GNU dialects); no compression filter.
  if (archive_read_support_format_tar(ar) != ARCHIVE_OK ||
      archive_read_support_format_gnutar(ar) != ARCHIVE_OK) {
    return ArchiveError(ar, source_->read_failed);
  }
  archive_read_set_read_callback(ar, ReadBlock);
  archive_read_set_skip_callback(ar, SkipBytes);
  archive_read_set_callback_data(ar, source_.get());
  if (archive_read_open1(ar) != ARCHIVE_OK) {
    // An empty file holds no entries; libarchive has no tar bid for it.
    if (!source_->read_failed && source_->bytes_read == 0) {
      finished_ = true;
      return {};
    }
    return ArchiveError(ar, source_->read_failed);
  }
  return {};
}

Result<std::optional<Header>> Reader::Next() {
  in_entry_ = false;
  if (!started_) {
    if (Error err = Start()) {
      finished_ = true;
      return err;
    }
  }
  if (finished_) return std::optional<Header>();

  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(source_->ar, &entry);
  if (rc == ARCHIVE_EOF) {
    finished_ = true;
    return std::optional<Header>();
  }
  // ARCHIVE_WARN (a name that needs a charset note, say) is no failure;
  // ARCHIVE_RETRY (a damaged header) and worse are.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    finished_ = true;
    return ArchiveError(source_->ar, source_->read_failed);
  }

  Header header;
  header.name = EntryName(entry);
  header.typeflag = TypeFlag(entry);
  if (header.typeflag == kTypeRegular) {
    header.typeflag = RegularKind(*source_, entry, &header.paxSparse, &header.data_offset);
  }
  header.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  header.mtime_seconds = static_cast<int64_t>(archive_entry_mtime(entry));
  header.mtime_nanos = static_cast<int32_t>(archive_entry_mtime_nsec(entry));
  header.linkname = LinkName(entry);
  in_entry_ = true;
  return std::optional<Header>(std::move(header));
}

int Reader::fd() const { return source_->fd; }

Result<size_t> Reader::Read(void* buf, size_t size) {
  if (!in_entry_ || size == 0) return size_t{0};
  la_ssize_t n = archive_read_data(source_->ar, buf, size);
  if (n < 0) return ArchiveError(source_->ar, source_->read_failed);
  return static_cast<size_t>(n);
}

}  // namespace qrw::tar
