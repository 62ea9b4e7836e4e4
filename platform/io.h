// Byte streams: the Reader and Writer interfaces every streaming operation
// of the tools uses, local files behind them, and Copy, which moves a stream
// through a fixed buffer so that nothing is ever held whole in memory.
#ifndef QRW_PLATFORM_IO_H_
#define QRW_PLATFORM_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qrw::io {

// Buffer size of Copy: large blocks keep system calls and digest calls few.
inline constexpr size_t kCopyBufferSize = 1 << 20;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `buf`; 0 bytes means the end of the stream.
  virtual Result<size_t> Read(void* buf, size_t size) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all `size` bytes or fails.
  virtual Error Write(const void* buf, size_t size) = 0;
};

// A local file opened for reading or writing; closed by the destructor.
class File : public Reader, public Writer {
 public:
  static Result<File> Open(const std::string& path);  // read only
  // Opens `path` for reading (links followed) whatever stands there, a
  // directory, a FIFO or a device included, without waiting: a FIFO without
  // a writer, or a device without its medium, opens at once. For a look at
  // what the path is (Mode) or at a few of its bytes (ReadAt); reading a
  // FIFO so opened may fail with EAGAIN. Fails with "open <path>: ...".
  static Result<File> OpenNonBlocking(const std::string& path);
  // Opens `path` for reading only when it is a regular file (links
  // followed). Nothing else is opened in a way that could block or have an
  // effect (a FIFO, a device): such a path fails with
  // "open <path>: not a regular file (<kind>)".
  static Result<File> OpenRegular(const std::string& path);
  // Opens the regular file `rel` below the directory `dir` for reading,
  // resolving every element (symbolic links included) inside `dir`: a path
  // that gets out of `dir` on the way fails with
  // "open <dir>/<rel>: a symbolic link leads out of <dir>", a path that is
  // not a regular file as OpenRegular says (opened without waiting, never
  // read), a directory with
  // "read <dir>/<rel>: Is a directory". Leading separators of `rel` are
  // ignored. Error texts name `dir` joined with `rel`.
  static Result<File> OpenBeneath(const std::string& dir, const std::string& rel);
  // The same with `dir` already open as `dirfd` (O_PATH will do), for many
  // files of one directory.
  static Result<File> OpenBeneath(int dirfd, const std::string& dir, const std::string& rel);
  // Opens the directory `dir` as a handle for the OpenBeneath above (O_PATH:
  // it names what lies below and is never read). Fails with
  // "open <dir>: ...".
  static Result<File> OpenDirectory(const std::string& dir);
  // Creates or truncates `path` for writing; a new file gets the permission
  // bits `mode` & ~umask.
  static Result<File> Create(const std::string& path, mode_t mode = 0666);
  // Creates `path` for writing only when nothing stands there, not even a
  // symbolic link (which is never followed): permission bits `mode` &
  // ~umask. When something does, it fails with errnum() EEXIST and leaves
  // it alone.
  static Result<File> CreateNew(const std::string& path, mode_t mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  Result<size_t> Read(void* buf, size_t size) override;
  Error Write(const void* buf, size_t size) override;
  // Reads up to `size` bytes at `offset` without moving the file position.
  Result<size_t> ReadAt(void* buf, size_t size, int64_t offset) const;
  // The file's size now; fails with "stat <path>: <system text>".
  Result<int64_t> Size() const;
  // The file's type and permission bits now (st_mode), as Size fails.
  Result<mode_t> Mode() const;
  Error Close();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The size of a file opened by OpenRegular or OpenBeneath as it was when
  // opened; -1 for files opened otherwise, and for a directory.
  int64_t SizeAtOpen() const { return sizeAtOpen_; }

 private:
  File(int fd, std::string path, int64_t sizeAtOpen = -1)
      : fd_(fd), path_(std::move(path)), sizeAtOpen_(sizeAtOpen) {}
  int fd_ = -1;
  std::string path_;
  int64_t sizeAtOpen_ = -1;
};

// A stream over bytes in memory that outlive it, read without a copy.
class ViewReader : public Reader {
 public:
  explicit ViewReader(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(void* buf, size_t size) override;

 private:
  std::string_view bytes_;
};

// A stream over a text in memory. `max_read` caps what one Read returns, so
// that readers of streams can be tested on short reads.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text, size_t max_read = SIZE_MAX)
      : text_(std::move(text)), max_read_(max_read) {}
  Result<size_t> Read(void* buf, size_t size) override;

 private:
  std::string text_;
  size_t max_read_;
  size_t pos_ = 0;
};

// Writes every byte to each of the writers in order, as `tee` does: the same
// bytes feed a file and a digest in one pass.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
  Error Write(const void* buf, size_t size) override;

 private:
  std::vector<Writer*> writers_;
};

// Copies `src` to `dst` until the end of `src`; returns the bytes copied.
// On failure *copied (when given) holds the bytes copied before it. The
// bytes also count on the thread's progress counter (progress.h).
Result<int64_t> Copy(Writer& dst, Reader& src, int64_t* copied = nullptr);

// Writes all `size` bytes to the descriptor, at its position or, when
// `offset` is 0 or more, at that offset (leaving the position alone); short
// writes go on and EINTR is retried. Errors name `path`.
Error WriteAll(int fd, const void* buf, size_t size, const std::string& path, int64_t offset = -1);

// Reads up to `size` bytes from the descriptor at `offset` in one read
// (leaving its position alone; EINTR is retried); 0 at the end of the file.
// Errors name `path`: "read <path>: <system text>".
Result<size_t> ReadAt(int fd, void* buf, size_t size, const std::string& path, int64_t offset);

// Reads exactly `size` bytes from the descriptor at `offset` (leaving its
// position alone); short reads go on and EINTR is retried. A file that ends
// first is an error: "read <path>: the file ends before offset <n>".
Error ReadFullAt(int fd, void* buf, size_t size, const std::string& path, int64_t offset);

// The contents of the regular file at `path` (a symbolic link there is not
// followed, and nothing else is opened in a way that could block), or none
// when what stands there is not a regular file or holds more than
// `max_bytes`. Fails as the open or the read does ("open <path>: ...").
Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_bytes);

// Replaces the file at `path` with `contents` in one rename, so that a crash
// leaves either the old file or the new one: they are written to `staging`
// (removed first, created new, never followed) and flushed to disk before
// the rename. On failure `staging` is removed and `path` left as it was.
// Errors: "create <staging>: ...", "write ...", "fdatasync <staging>: ...",
// "rename <path>: ...".
Error ReplaceFile(const std::string& path, const std::string& staging,
                  std::string_view contents);

// What a file of this mode is, for messages about a path that is not a
// regular file: "a FIFO", "a character device", "a block device", "a
// socket", "a directory", else "not a file".
const char* FileKind(mode_t mode);

}  // namespace qrw::io

#endif  // QRW_PLATFORM_IO_H_
