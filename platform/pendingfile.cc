#include "platform/pendingfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/filepath.h"
#include "platform/io.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

// Room left for the hidden name's dot and suffix within a name's 255 bytes.
constexpr size_t kMaxBaseInTemporaryName = 200;

// The process's file-creation mask, read from /proc/self/status: setting
// the mask to read it back would, for that moment, leave every file another
// thread creates unmasked. Only where the kernel does not show it is it read
// that way.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Best effort: the rename is on disk once its folder is.
void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Opens the regular file at `path` for its lock, or returns -1 when nothing
// regular stands there. Its status is asked first, so that a link is never
// followed and a device or FIFO never opened; the open file's own status
// then rules out one swapped in between.
int openRegularForLock(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

std::string HiddenNameBeside(const std::string& path, const std::string& suffix) {
  std::string base = filepath::Base(path).substr(0, kMaxBaseInTemporaryName);
  return filepath::Join(filepath::Dir(path), "." + base + suffix);
}

Result<std::unique_ptr<PendingFile>> PendingFile::Create(const std::string& path) {
  std::string pattern = HiddenNameBeside(
      path, kPendingTemporaryInfix + std::string(kPendingTemporaryRandomLength, 'X'));
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError("create temporary file", pattern, errno);
  }
  std::string temporary(name.data());
  if (::fchmod(fd, 0666 & ~CurrentUmask()) != 0) {
    Error err = ErrnoError("chmod", temporary, errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return err;
  }
  // A new file no one else has open: the lock cannot fail.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return std::unique_ptr<PendingFile>(new PendingFile(fd, std::move(temporary), path, false));
}

Result<std::unique_ptr<PendingFile>> PendingFile::OpenKept(const std::string& temporary,
                                                           const std::string& final_path) {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), flags, 0666);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = ELOOP;
  }
  if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EISDIR)) {
    ::unlink(temporary.c_str());
    fd = ::open(temporary.c_str(), flags | O_EXCL, 0666);
  }
  if (fd < 0) {
    return ErrnoError("open", temporary, errno);
  }
  return std::unique_ptr<PendingFile>(new PendingFile(fd, temporary, final_path, true));
}

PendingFile::PendingFile(int fd, std::string temporary, std::string final_path, bool kept)
    : fd_(fd), temporary_(std::move(temporary)), final_(std::move(final_path)), kept_(kept) {
  if (!kept_) {
    remove_on_forced_exit_ =
        std::make_unique<OnInterrupt>([path = temporary_] { ::unlink(path.c_str()); });
  }
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!committed_ && !kept_ && !discarded_) {
    ::unlink(temporary_.c_str());
  }
}

void PendingFile::Discard() {
  if (!committed_ && !discarded_) {
    ::unlink(temporary_.c_str());
    discarded_ = true;
  }
}

bool PendingFile::TryLock() const { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

Result<int64_t> PendingFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return ErrnoError("stat", temporary_, errno);
  }
  return static_cast<int64_t>(st.st_size);
}

Error PendingFile::Truncate(int64_t size) const {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return ErrnoError("truncate", temporary_, errno);
  }
  return {};
}

Error PendingFile::SyncData() const {
  if (::fdatasync(fd_) != 0) {
    return ErrnoError("fdatasync", temporary_, errno);
  }
  return {};
}

Error PendingFile::Write(const void* buf, size_t size) {
  return io::WriteAll(fd_, buf, size, temporary_);
}

Error PendingFile::WriteAt(const void* buf, size_t size, int64_t offset) {
  return io::WriteAll(fd_, buf, size, temporary_, offset);
}

Error PendingFile::ReadAt(void* buf, size_t size, int64_t offset) const {
  return io::ReadFullAt(fd_, buf, size, temporary_, offset);
}

void PendingFile::StartWriteback(int64_t offset, int64_t size) const {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
}

Error PendingFile::Commit(int64_t size) {
  // The remote copy may be deleted once this returns: the bytes must be on
  // disk, not only in the page cache.
  if (::fsync(fd_) != 0) {
    return ErrnoError("fsync", temporary_, errno);
  }
  if (size >= 0) {
    Result<int64_t> held = Size();
    if (!held.ok()) {
      return held.error();
    }
    if (held.value() != size) {
      return Error::New(ErrorKind::kMismatch,
                        Sprintf("%s holds %d bytes, not the %d that were proven", temporary_,
                                held.value(), size));
    }
  }
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    return ErrnoError("close", temporary_, errno);
  }
  if (::rename(temporary_.c_str(), final_.c_str()) != 0) {
    return ErrnoError("rename", final_, errno);
  }
  committed_ = true;
  SyncDirectory(filepath::Dir(final_));
  return {};
}

bool IsLockedFile(const std::string& path) {
  const int fd = openRegularForLock(path);
  if (fd < 0) {
    return false;
  }
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

void RemoveUnlessLocked(const std::string& path) {
  const int fd = openRegularForLock(path);
  if (fd < 0) {
    return;
  }
  // Removed while this lock is held, so no run can take the file meanwhile.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

}  // namespace qrw
