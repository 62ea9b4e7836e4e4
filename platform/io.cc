/*
 * Wraps Linux descriptor calls as byte streams that report failures as errors naming the path. The
 * ways of opening differ in what they accept and whether they may wait, but each hands a
 * descriptor to a File, which owns it until it is closed or moved away. Copy pulls blocks from a
 * Reader and pushes them into a Writer, and File writes go through WriteAll, so short writes are
 * dealt with in one place. Opening below a directory asks the kernel to confine the lookup first
 * and compares resolved paths only where openat2 is absent.
 */
#include "platform/io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/filepath.h"
#include "platform/strformat.h"

#include "platform/progress.h"

namespace qrw::io {

const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  // Also the answer for a regular file or a symbolic link, so callers rule out regular files
  // before asking.
  return "not a file";
}

namespace {

// Closes a descriptor when it goes out of scope, unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Gives the descriptor up and leaves -1 behind, so the destructor closes nothing once a File has
  // taken it over.
  int release() { return std::exchange(fd, -1); }
};

// Whether `rel` has a ".." element.
bool ClimbsUp(std::string_view rel) {
  // The bound includes rel.size() so that an empty last element is looked at too. For "a/.." the
  // elements are "a" (0 to 1) and ".." (2 to 4), which matches; "..a" does not, since whole
  // elements are compared.
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

int OpenAt2(int dirfd, const std::string& rel, int flags, uint64_t resolve) {
  // Zeroed because openat2 rejects a nonzero mode when no file is being created, as well as values
  // it does not know.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// openat2 with the lookup kept below `dirfd`; -1 with errno set on failure.
// ENOSYS on kernels before 5.6. A path without ".." and without links
// cannot leave `dirfd`, and is opened without the kernel's check of
// RESOLVE_BENEATH, which takes a lock that every thread of every process
// shares; a link on the way (ELOOP) is then followed with the check.
int OpenBelow(int dirfd, const std::string& rel, int flags) {
  constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (!ClimbsUp(rel)) {
    // This attempt has no RESOLVE_BENEATH, so `rel` must not start with a slash: an absolute path
    // would be looked up from the root and `dirfd` ignored.
    int fd = OpenAt2(dirfd, rel, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0 || errno != ELOOP) return fd;
  }
  return OpenAt2(dirfd, rel, flags, kBeneath);
}

// Without openat2: the path with every link resolved must still lie in the
// resolved `dir`.
bool ResolvesInside(const std::string& dir, const std::string& full) {
  // realpath allocates its result with malloc when given no buffer, hence the release through
  // free.
  std::unique_ptr<char, decltype(&std::free)> realDir(::realpath(dir.c_str(), nullptr), std::free);
  std::unique_ptr<char, decltype(&std::free)> realFull(::realpath(full.c_str(), nullptr),
                                                       std::free);
  if (!realDir || !realFull) return true;  // the open below reports what is missing
  return filepath::IsWithin(realDir.get(), realFull.get());
}

// The descriptor `fd`, opened for reading, must be a regular
// file; `full` names it in the error.
Error CheckRegular(int fd, const std::string& full, struct stat* st) {
  // Asks the descriptor and not the path, so the answer is about the very file that was opened,
  // even if the name has since been given to another. On success `st` is filled in for the caller
  // to take the size from.
  if (::fstat(fd, st) != 0) return ErrnoError("stat", full, errno);
  if (S_ISDIR(st->st_mode)) return ErrnoError("read", full, EISDIR);
  if (!S_ISREG(st->st_mode)) {
    return Errorf("open %s: not a regular file (%s)", full, FileKind(st->st_mode));
  }
  return {};
}

}  // namespace

Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError("open", path, errno);
  }
  return File(fd, path);
}

Result<File> File::OpenNonBlocking(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError("open", path, errno);
  }
  return File(fd, path);
}

Result<File> File::OpenRegular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  FdGuard fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (fd.fd < 0) {
    return ErrnoError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) {
    return ErrnoError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Errorf("open %s: not a regular file (%s)", path, FileKind(st.st_mode));
  }
  // A directory opens as before; reading it fails with "Is a directory".
  (void)::fcntl(fd.fd, F_SETFL, 0);
  // A directory gets -1 instead of a size, as its st_size says nothing about readable bytes.
  // Releasing the guard here is what keeps the descriptor open past the return.
  return File(fd.release(), path, S_ISREG(st.st_mode) ? st.st_size : -1);
}

Result<File> File::OpenBeneath(const std::string& dir, const std::string& rel) {
  // This handle is needed only for the lookup and is closed on return; the opened file does not
  // depend on it.
  FdGuard dirfd{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dirfd.fd < 0) {
    return ErrnoError("open", filepath::Join(dir, rel), errno);
  }
  return OpenBeneath(dirfd.fd, dir, rel);
}

Result<File> File::OpenDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError("open", dir, errno);
  }
  return File(fd, dir);
}

Result<File> File::OpenBeneath(int dirfd, const std::string& dir, const std::string& rel) {
  const std::string full = filepath::Join(dir, rel);
  const size_t skip = rel.find_first_not_of('/');
  // "/x/y" becomes "x/y", which keeps the lookup relative to `dirfd`. An empty `rel` or one made
  // of slashes alone becomes ".", the directory itself, which CheckRegular then turns down with
  // EISDIR.
  const std::string below = skip == std::string::npos ? "." : rel.substr(skip);
  // O_NONBLOCK: a FIFO opens without waiting for a writer, and a device
  // without waiting for its medium; neither is then read.
  constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  FdGuard fd{OpenBelow(dirfd, below, kReadFlags)};
  if (fd.fd < 0 && errno == ENOSYS) {
    if (!ResolvesInside(dir, full)) {
      return Errorf("open %s: a symbolic link leads out of %s", full, dir);
    }
    // OpenAt2 adds O_CLOEXEC by itself, while this direct call has to ask for it.
    fd.fd = ::openat(dirfd, below.c_str(), kReadFlags | O_CLOEXEC);
  }
  if (fd.fd < 0) {
    // The kernel reports EXDEV when a confined lookup would leave the directory. ELOOP covers
    // magic links and chains of too many links, and gets the same message.
    if (errno == EXDEV || errno == ELOOP) {
      return Errorf("open %s: a symbolic link leads out of %s", full, dir);
    }
    return ErrnoError("open", full, errno);
  }
  struct stat st {};
  if (Error err = CheckRegular(fd.fd, full, &st); err.failed()) {
    return err;
  }
  return File(fd.release(), full, st.st_size);
}

Result<File> File::Create(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return ErrnoError("open", path, errno);
  }
  return File(fd, path);
}

Result<File> File::CreateNew(const std::string& path, mode_t mode) {
  // O_EXCL alone already refuses a link in the last element; O_NOFOLLOW says
  // so to the reader as well.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return ErrnoError("open", path, errno);
  }
  return File(fd, path);
}

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), sizeAtOpen_(other.sizeAtOpen_) {
  // Marks the source as closed; otherwise both destructors would close the same number, which by
  // then may belong to another file.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep it. Otherwise the
  // file held so far is closed first, and an error from that is dropped.
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    sizeAtOpen_ = other.sizeAtOpen_;
    other.fd_ = -1;
  }
  return *this;
}

// An error from closing is lost here, so a caller that needs to know about it calls Close
// beforehand; the second call then does nothing.
File::~File() { (void)Close(); }

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return ErrnoError("stat", path_, errno);
  }
  return static_cast<int64_t>(st.st_size);
}

Result<mode_t> File::Mode() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return ErrnoError("stat", path_, errno);
  }
  return st.st_mode;
}

Error File::Close() {
  if (fd_ < 0) {
    return {};
  }
  int rc = ::close(fd_);
  // Cleared even when close fails: Linux has released the number by then, and closing it again
  // could hit a descriptor another thread has just opened.
  fd_ = -1;
  if (rc != 0) {
    return ErrnoError("close", path_, errno);
  }
  return {};
}

// May return fewer bytes than asked for before the end of the file; only 0 for a nonzero `size`
// means the end.
Result<size_t> File::Read(void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return ErrnoError("read", path_, errno);
    }
  }
}

Result<size_t> File::ReadAt(void* buf, size_t size, int64_t offset) const {
  // The qualifier is needed because the member of the same name hides the free function.
  return io::ReadAt(fd_, buf, size, path_, offset);
}

Result<size_t> ReadAt(int fd, void* buf, size_t size, const std::string& path, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return ErrnoError("read", path, errno);
    }
  }
}

Error File::Write(const void* buf, size_t size) { return WriteAll(fd_, buf, size, path_); }

// A `size` of 0 succeeds without touching the descriptor. `offset` moves along with each read, so
// the message for an early end carries the position reached, not the one first asked for.
Error ReadFullAt(int fd, void* buf, size_t size, const std::string& path, int64_t offset) {
  char* at = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return ErrnoError("read", path, errno);
    }
    if (n == 0) {
      return Errorf("read %s: the file ends before offset %d", path, offset);
    }
    at += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

Error WriteAll(int fd, const void* buf, size_t size, const std::string& path, int64_t offset) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    // The sign of `offset` selects the call for the whole loop. If 10 bytes go to offset 100 and
    // pwrite takes 4, the next round writes the other 6 at 104.
    ssize_t n = offset < 0 ? ::write(fd, p, size)
                           : ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError("write", path, errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0) {
      offset += n;
    }
  }
  return {};
}

Result<size_t> ViewReader::Read(void* buf, size_t size) {
  // The view shrinks from the front by what was handed out, so an exhausted one yields 0, the end
  // of the stream.
  const size_t n = std::min(size, bytes_.size());
  std::copy_n(bytes_.data(), n, static_cast<char*>(buf));
  bytes_.remove_prefix(n);
  return n;
}

Result<size_t> StringReader::Read(void* buf, size_t size) {
  // With 5 characters and a `max_read_` of 2, successive large reads return 2, 2, 1 and 0. `pos_`
  // never passes the end of the text, which copy would answer with an exception.
  size_t n = text_.copy(static_cast<char*>(buf), std::min(size, max_read_), pos_);
  pos_ += n;
  return n;
}

Error MultiWriter::Write(const void* buf, size_t size) {
  for (Writer* w : writers_) {
    // Stops at the first failure: writers before it have already received this block and those
    // after it have not, so the outputs may differ in length.
    if (Error err = w->Write(buf, size); err.failed()) {
      return err;
    }
  }
  return {};
}

Result<int64_t> Copy(Writer& dst, Reader& src, int64_t* copied) {
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  int64_t total = 0;
  auto fail = [&](Error err) -> Result<int64_t> {
    if (copied != nullptr) {
      *copied = total;
    }
    return err;
  };
  for (;;) {
    Result<size_t> n = src.Read(buf.get(), kCopyBufferSize);
    if (!n.ok()) {
      return fail(n.error());
    }
    if (n.value() == 0) {
      break;
    }
    if (Error err = dst.Write(buf.get(), n.value()); err.failed()) {
      return fail(err);
    }
    // Counted only once the write has succeeded, so a block that fails partway adds nothing to the
    // total, even if some of its bytes arrived.
    total += static_cast<int64_t>(n.value());
    progress::CountBytes(static_cast<int64_t>(n.value()));
  }
  if (copied != nullptr) {
    *copied = total;
  }
  return total;
}

Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_bytes) {
  // A symbolic link as the last element makes this open fail with ELOOP, so it comes back as an
  // error and not as an empty optional.
  FdGuard fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    return ErrnoError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > max_bytes) {
    return std::optional<std::string>();
  }
  // Sized from the fstat above: a file that shrinks meanwhile fails in ReadFullAt, and bytes
  // appended later are left out. An empty file gives an empty string, which is distinct from no
  // value.
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (Error err = ReadFullAt(fd.fd, text.data(), text.size(), path, 0); err.failed()) {
    return err;
  }
  return std::optional<std::string>(std::move(text));
}

// `staging` must be on the same filesystem as `path`, or the rename fails. The result gets
// permission bits from 0666 and the umask, not from the file it replaces.
Error ReplaceFile(const std::string& path, const std::string& staging,
                  std::string_view contents) {
  ::unlink(staging.c_str());
  // The unlink result can be ignored because O_EXCL fails with EEXIST if something still stands
  // there.
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return ErrnoError("create", staging, errno);
  }
  Error err = WriteAll(fd, contents.data(), contents.size(), staging);
  // Flushed before the rename, since the new name could otherwise reach the disk ahead of the data
  // and a crash would leave an incomplete file under `path`.
  if (err.ok() && ::fdatasync(fd) != 0) {
    err = ErrnoError("fdatasync", staging, errno);
  }
  ::close(fd);
  // Runs only if writing and flushing succeeded, so `path` is never given partial contents and the
  // first error is the one returned.
  if (err.ok() && ::rename(staging.c_str(), path.c_str()) != 0) {
    err = ErrnoError("rename", path, errno);
  }
  if (err.failed()) {
    ::unlink(staging.c_str());
  }
  return err;
}

}  // namespace qrw::io
