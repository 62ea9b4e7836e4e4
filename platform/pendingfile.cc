#include "platform/pendingfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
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

// Opens the folder of `path` once: every later step names the file
// relative to it, so that the folder's path leading elsewhere meanwhile
// changes nothing. A failure is reported as `what` of `shown`.
Result<int> openFolderOf(const std::string& path, const std::string& what,
                         const std::string& shown) {
  const std::string dir = filepath::Dir(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoError(what, shown, errno);
  }
  return fd;
}

// Six random letters or digits, for a name that no one can guess.
std::string randomSuffix() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kPendingTemporaryRandomLength] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// Creates a new file of the name `prefix` + six random characters in the
// folder `dir_fd` (never opening one already there); its name in *name.
int createUnique(int dir_fd, const std::string& prefix, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = prefix + randomSuffix();
    const int fd = ::openat(dir_fd, name->c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

// Opens the kept file `name` in `dir_fd` for reading and writing, creating
// it when missing. Anything there that is not a regular file of this user
// (a link, a device, another user's file put in its place) is removed
// first, never followed or written.
int openKeptIn(int dir_fd, const std::string& name) {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir_fd, name.c_str(), flags, 0666);
  struct stat st {};
  if (fd >= 0 &&
      (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    ::close(fd);
    fd = -1;
    errno = ELOOP;
  }
  if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EISDIR)) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    fd = ::openat(dir_fd, name.c_str(), flags | O_EXCL, 0666);
  }
  return fd;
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
  const std::string prefix = HiddenNameBeside(path, kPendingTemporaryInfix);
  const std::string pattern = prefix + std::string(kPendingTemporaryRandomLength, 'X');
  Result<int> dir = openFolderOf(path, "create temporary file", pattern);
  if (!dir.ok()) {
    return dir.error();
  }
  std::string name;
  const int fd = createUnique(dir.value(), filepath::Base(prefix), &name);
  if (fd < 0) {
    Error err = ErrnoError("create temporary file", pattern, errno);
    ::close(dir.value());
    return err;
  }
  std::string temporary = filepath::Join(filepath::Dir(path), name);
  if (::fchmod(fd, 0666 & ~CurrentUmask()) != 0) {
    Error err = ErrnoError("chmod", temporary, errno);
    ::close(fd);
    ::unlinkat(dir.value(), name.c_str(), 0);
    ::close(dir.value());
    return err;
  }
  // A new file no one else has open: the lock cannot fail.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return std::unique_ptr<PendingFile>(
      new PendingFile(fd, dir.value(), std::move(temporary), path, false));
}

Result<std::unique_ptr<PendingFile>> PendingFile::OpenKept(const std::string& temporary,
                                                           const std::string& final_path) {
  Result<int> dir = openFolderOf(final_path, "open", temporary);
  if (!dir.ok()) {
    return dir.error();
  }
  const int fd = openKeptIn(dir.value(), filepath::Base(temporary));
  if (fd < 0) {
    Error err = ErrnoError("open", temporary, errno);
    ::close(dir.value());
    return err;
  }
  return std::unique_ptr<PendingFile>(new PendingFile(fd, dir.value(), temporary, final_path, true));
}

PendingFile::PendingFile(int fd, int dir_fd, std::string temporary, std::string final_path,
                         bool kept)
    : fd_(fd),
      dir_fd_(dir_fd),
      temporary_(std::move(temporary)),
      final_(std::move(final_path)),
      name_(filepath::Base(temporary_)),
      final_name_(filepath::Base(final_)),
      kept_(kept) {
  if (!kept_) {
    remove_on_forced_exit_ =
        std::make_unique<OnInterrupt>([path = temporary_] { ::unlink(path.c_str()); });
  }
}

PendingFile::~PendingFile() {
  if (!committed_ && !kept_ && !discarded_) {
    RemoveIfOurs();
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  ::close(dir_fd_);
}

bool PendingFile::IsOurs(const std::string& name) const {
  struct stat there {};
  struct stat ours {};
  return fd_ >= 0 && ::fstatat(dir_fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd_, &ours) == 0 && there.st_dev == ours.st_dev && there.st_ino == ours.st_ino;
}

void PendingFile::RemoveIfOurs() {
  // A file another put at the name is not this run's to remove.
  if (IsOurs(name_)) {
    ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
}

void PendingFile::Discard() {
  if (!committed_ && !discarded_) {
    RemoveIfOurs();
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

void PendingFile::ReleaseWrittenBack(int64_t offset, int64_t size) const {
  // Pages still dirty or under write-back would stay in the cache.
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(size),
                        POSIX_FADV_DONTNEED);
}

Error PendingFile::Commit(int64_t size) {
  // The remote copy may be deleted once this returns: the bytes must be on
  // disk, not only in the page cache.
  if (::fsync(fd_) != 0) {
    return ErrnoError("fsync", temporary_, errno);
  }
  if (Error err = CheckSize(size); err.failed()) {
    return err;
  }
  // The name must still lead to the file written (in a folder others may
  // write, another could have renamed it away and put a file of theirs in
  // its place), and the final name to it once it has moved there.
  const char* replaced = "%s is no longer the file this download wrote, so it was not kept";
  if (!IsOurs(name_)) {
    return Error::New(ErrorKind::kMismatch, Sprintf(replaced, temporary_));
  }
  // A rename replaces whatever holds the final name: never a device, FIFO
  // or socket that happens to be there (a download folder of /dev).
  struct stat there;
  if (::fstatat(dir_fd_, final_name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
    return Error::New(ErrorKind::kRefused,
                      Sprintf("%s is not a regular file, so it was not replaced", final_));
  }
  if (::renameat(dir_fd_, name_.c_str(), dir_fd_, final_name_.c_str()) != 0) {
    return ErrnoError("rename", final_, errno);
  }
  committed_ = true;
  if (!IsOurs(final_name_)) {
    return Error::New(ErrorKind::kMismatch, Sprintf(replaced, final_));
  }
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    return ErrnoError("close", final_, errno);
  }
  (void)::fsync(dir_fd_);  // best effort: the rename is on disk once its folder is
  return {};
}

Error PendingFile::CheckSize(int64_t size) const {
  if (size < 0) {
    return {};
  }
  Result<int64_t> held = Size();
  if (!held.ok()) {
    return held.error();
  }
  if (held.value() != size) {
    return Error::New(ErrorKind::kMismatch,
                      Sprintf("%s holds %d bytes, not the %d that were proven", temporary_,
                              held.value(), size));
  }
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
