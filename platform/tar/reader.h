// Sequential reading of tar archives (ustar, pax and GNU dialects, without
// compression), on libarchive.
//
// The reader yields the entries one at a time, each with its name, tar type
// flag, size and modification time; between two calls of Next the reader is
// itself the content stream of the current entry. Nothing is held in memory
// beyond libarchive's read blocks of 1 MiB.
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
// An empty file is an archive without entries.
#ifndef QRW_PLATFORM_TAR_READER_H_
#define QRW_PLATFORM_TAR_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/io.h"

namespace qrw::tar {

// Tar type flags, as the header's typeflag byte has them.
inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeCharDevice = '3';
inline constexpr char kTypeBlockDevice = '4';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeContiguous = '7';
// A sparse file: GNU's 'S' entries and pax entries with a GNU.sparse map,
// whose declared size may be far larger than the archive.
inline constexpr char kTypeSparse = 'S';
// An entry of a kind none of the above describes (libarchive knows it, tar
// has no flag for it).
inline constexpr char kTypeOther = '?';

struct Header {
  std::string name;      // as stored, long names and pax paths resolved
  char typeflag = kTypeRegular;
  int64_t size = 0;      // bytes of content
  int64_t mtime_seconds = 0;  // modification time, seconds since the epoch
  int32_t mtime_nanos = 0;
  std::string linkname;  // target of a hard or symbolic link
  // A sparse entry (kTypeSparse) that its own header calls a regular file
  // (type 0 with a pax GNU.sparse map), not a GNU 'S' entry. Read returns
  // its expanded bytes, holes as zeros.
  bool paxSparse = false;
  // Where the content begins in the tar file, for a plain regular entry
  // (type 0, not sparse) whose content lies there whole: the offset plus
  // the size is within the file. -1 for every other entry, whose content
  // only Read gives.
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
  // value at the end of the archive; an error (libarchive's text) when the
  // data is not a tar archive, or is truncated or corrupt.
  Result<std::optional<Header>> Next();

  // Reads the current entry's content; 0 at its end.
  Result<size_t> Read(void* buf, size_t size) override;

  // The open tar file, for reading an entry's content at its data_offset
  // with pread(2) on other threads; valid while the reader lives. Next
  // seeks over content that was not read, where the file allows it.
  int fd() const;

  // Callback state, public for the C callbacks only.
  struct Source;

 private:
  explicit Reader(std::unique_ptr<Source> source);
  Error Start();

  std::unique_ptr<Source> source_;
  bool started_ = false;
  bool finished_ = false;
  bool in_entry_ = false;
};

}  // namespace qrw::tar

#endif  // QRW_PLATFORM_TAR_READER_H_
