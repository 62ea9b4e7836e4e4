#include "platform/file_hold.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/strformat.h"

namespace qrw {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Result<FileHold> FileHold::Take(const io::File& file) {
  bool locked = ::flock(file.fd(), LOCK_EX | LOCK_NB) == 0;
  if (!locked && errno == EWOULDBLOCK) {
    return Errorf("'%s' is in use by another run, which holds a lock on it; try again once that "
                  "run has ended",
                  file.path());
  }
  // Any other failure (a file system without flock) leaves the file unlocked.
  struct stat at {};
  if (::fstat(file.fd(), &at) != 0) {
    Error err = ErrnoError("stat", file.path(), errno);
    if (locked) {
      ::flock(file.fd(), LOCK_UN);
    }
    return err;
  }
  FileHold hold(file, locked, at);
  // A file whose size moved since it was opened is being written now.
  if (file.SizeAtOpen() >= 0 && at.st_size != file.SizeAtOpen()) {
    return hold.Changed();
  }
  return hold;
}

Error FileHold::Changed() const {
  return Error::New(ErrorKind::kMismatch,
                    Sprintf("'%s' changed while it was uploaded; upload it again once it is "
                            "complete",
                            file_->path()));
}

FileHold::~FileHold() {
  if (locked_) {
    ::flock(file_->fd(), LOCK_UN);
  }
}

Error FileHold::Unchanged() const {
  struct stat now {};
  const bool read = ::fstat(file_->fd(), &now) == 0;
  if (read && now.st_size == at_.st_size && SameTime(now.st_mtim, at_.st_mtim) &&
      SameTime(now.st_ctim, at_.st_ctim)) {
    return {};
  }
  return Changed();
}

}  // namespace qrw
