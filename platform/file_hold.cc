#include "platform/file_hold.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/strformat.h"

namespace qrw {

Result<FileHold> FileHold::Take(const io::File& file) {
  bool locked = ::flock(file.fd(), LOCK_EX | LOCK_NB) == 0;
  if (!locked && errno == EWOULDBLOCK) {
    return Errorf("'%s' is in use by another run, which holds a lock on it; try again once that "
                  "run has ended",
                  file.path());
  }
  // Any other failure (a file system without flock) leaves the file unlocked.
  Result<FileStamp> at = StampOf(file.fd(), file.path());
  if (!at.ok()) {
    if (locked) {
      ::flock(file.fd(), LOCK_UN);
    }
    return at.error();
  }
  FileHold hold(file, locked, at.value());
  // A file whose size moved since it was opened is being written now.
  if (file.SizeAtOpen() >= 0 && at->size != file.SizeAtOpen()) {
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
  Result<FileStamp> now = StampOf(file_->fd(), file_->path());
  if (now.ok() && now->SameAs(at_)) {
    return {};
  }
  return Changed();
}

}  // namespace qrw
