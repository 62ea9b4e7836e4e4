// Sequential reading of tar archives (ustar, pax and GNU dialects, without
// compression).
//
// The reader yields the entries one at a time, each with its name, its own
// header's type flag byte, size and modification time; between two calls of
// Next the reader is itself the content stream of the current entry.
// Extension headers (pax 'x' and 'g', Solaris 'X', GNU long names 'L' and
// 'K') are read into the entry they precede; every other header is an
// entry, whatever its type flag, so that the caller judges it by that byte
// alone. Nothing is held in memory beyond a read block of 1 MiB, the
// extension headers of one entry (at most kMaxExtensionSize bytes each, four
// times that together) and
// the map of a sparse file (of a format 1.0 one, at most 64 MiB read).
//
//   auto reader = tar::Reader::Open(path);      // fails only if open(2) does
//   while (true) {
//     auto next = reader.value()->Next();         // format errors show here
//     if (!next.ok()) { ... }
//     if (!next.value()) break;                   // end of the archive
//     const tar::Header& h = *next.value();
//     io::Copy(out, *reader.value());             // the entry's content
//   }
//
// An empty file is an archive without entries. The archive ends at its
// first all-zero block; whatever follows it is never read.
#ifndef QRW_PLATFORM_TAR_READER_H_
#define QRW_PLATFORM_TAR_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/tar/fields.h"

namespace qrw::tar {

// Tar type flags, as the header's typeflag byte has them. Any other byte
// may come too.
inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeCharDevice = '3';
inline constexpr char kTypeBlockDevice = '4';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeContiguous = '7';
// GNU's old sparse files, whose map lies in their header.
inline constexpr char kTypeSparse = 'S';
// GNU's dump of a directory's names (incremental archives).
inline constexpr char kTypeDumpDir = 'D';

// The largest extension header read (a pax header, a long name).
inline constexpr int64_t kMaxExtensionSize = 16 << 20;

struct Header {
  std::string name;      // as stored, long names and pax paths resolved
  // The entry's own header's type flag byte, as stored (NUL in old
  // archives' regular files).
  char typeflag = kTypeRegular;
  // Bytes of content, as Read gives them: the expanded size of a sparse
  // file; 0 for links, devices, directories and FIFOs, which hold none
  // whatever their size field says.
  int64_t size = 0;
  int64_t mtime_seconds = 0;  // modification time, seconds since the epoch
  int32_t mtime_nanos = 0;
  std::string linkname;  // target of a hard or symbolic link
  // A regular entry (type 0 or NUL) with a pax sparse map (GNU formats
  // 0.0, 0.1, 1.0), checked when its header was read: extents in order,
  // apart, inside `size`, adding up to the bytes stored. Read returns its
  // expanded bytes, `holeBytes` of them zeros of its holes.
  bool sparse = false;
  int64_t holeBytes = 0;
  // Where the content begins in the tar file, for a plain regular entry
  // (type 0 or NUL, not sparse) whose content lies there whole: the offset
  // plus the size is within the file as opened. -1 for every other entry,
  // whose content only Read gives.
  int64_t data_offset = -1;
};

class Reader : public io::Reader {
 public:
  // Opens the file at `path` for reading; the error is open(2)'s, as
  // "open <path>: <reason>", or "open <path>: not a regular file (a FIFO)"
  // for anything but a regular file, which is never opened in a way that
  // could block. The archive itself is examined by Next.
  static Result<std::unique_ptr<Reader>> Open(const std::string& path);

  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Moves to the next entry, skipping what is left of the current one. No
  // value at the end of the archive; an error when the data is not a tar
  // archive ("Unrecognized archive format"), is cut short ("Truncated tar
  // archive") or is corrupt ("Damaged tar archive", with what is wrong:
  // a bad header checksum or number, a malformed pax header or sparse
  // map). A read of the file that fails is of kind kUnreadable.
  Result<std::optional<Header>> Next();

  // After Next gave the end: whether the archive ended with its closing
  // zero block (or the file was empty), rather than with the file.
  bool Closed() const { return closed_; }

  // Reads the current entry's content; 0 at its end.
  Result<size_t> Read(void* buf, size_t size) override;

  // The open tar file, for reading an entry's content at its data_offset
  // with pread(2) on other threads; valid while the reader lives. Content
  // that Read is not asked for is never read.
  int fd() const;

  // The open file and its read block.
  struct Source;

 private:
  struct Pending;  // extension headers read for the next entry
  explicit Reader(std::unique_ptr<Source> source);
  // Reads up to `size` bytes at `offset`, fewer only at the end of the file.
  Result<size_t> readAt(void* buf, size_t size, int64_t offset);
  Result<bool> readBlock(unsigned char* block, int64_t offset);
  Result<std::optional<Header>> nextHeader();
  Error readExtension(const unsigned char* block, int64_t size, Pending* pending);
  Result<Header> makeHeader(const unsigned char* block, int64_t sizeField, Pending& pending);
  Error skipOldSparseBlocks(const unsigned char* block);
  Error startSparse(Header* header, Pending& pending, int64_t stored);
  Result<size_t> readSparse(void* buf, size_t size);
  Error fail(Error err) {
    finished_ = true;
    return err;
  }

  std::unique_ptr<Source> source_;
  bool finished_ = false;
  bool closed_ = false;
  bool in_entry_ = false;
  int64_t entries_ = 0;
  int64_t next_ = 0;       // file offset of the next header
  int64_t dataAt_ = 0;     // file offset of the current entry's next stored byte
  int64_t storedLeft_ = 0; // stored bytes of the current entry not yet read
  // A sparse entry: its map, the extent being read, where in the expanded
  // file the next byte is, and its expanded size.
  bool sparse_ = false;
  std::vector<Extent> map_;
  size_t extent_ = 0;
  int64_t expandedAt_ = 0;
  int64_t expandedSize_ = 0;
};

}  // namespace qrw::tar

#endif  // QRW_PLATFORM_TAR_READER_H_
