// A local file held for the length of an upload.
//
// Taking the hold puts an exclusive advisory lock (flock) on the file's open
// descriptor, so that a second run that would send the same file learns at
// once that another has it; and it notes the file's size, modification and
// change times, so that a change made while the file is sent is found
// (Unchanged).
//
// The lock is advisory: reading the file, by this process or any other, is
// never blocked. It belongs to the open file, and ends with the hold, when
// the descriptor is closed, or when the process dies, however it dies. On a
// file system that has no such locks the hold is taken without one.
//
//   Result<FileHold> hold = FileHold::Take(file);
//   if (!hold.ok()) return hold.error();       // another run has the file
//   ... send the file ...
//   if (Error changed = hold->Unchanged()) ... // not the bytes it had
#ifndef QRW_PLATFORM_FILE_HOLD_H_
#define QRW_PLATFORM_FILE_HOLD_H_

#include "platform/error.h"
#include "platform/filestamp.h"
#include "platform/io.h"

namespace qrw {

class FileHold {
 public:
  // Locks `file` (which must outlive the hold) and notes its status. Fails
  // with "'<path>' is in use by another run, which holds a lock on it; try
  // again once that run has ended" when another open of the file holds the
  // lock, as fstat fails when its status cannot be read, and as Unchanged
  // does when a file opened by OpenRegular or OpenBeneath no longer has the
  // size it had when opened.
  static Result<FileHold> Take(const io::File& file);

  FileHold(FileHold&& other) noexcept : file_(other.file_), locked_(other.locked_), at_(other.at_) {
    other.locked_ = false;
  }
  FileHold& operator=(FileHold&&) = delete;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold();

  // An error of kind kMismatch, "'<path>' changed while it was uploaded;
  // upload it again once it is complete", when the file's size,
  // modification time or change time is no longer what it was when the
  // hold was taken, or it is another file (or its status cannot be read);
  // else none.
  Error Unchanged() const;

 private:
  // The error Unchanged gives for a change.
  Error Changed() const;

  FileHold(const io::File& file, bool locked, const FileStamp& at)
      : file_(&file), locked_(locked), at_(at) {}

  const io::File* file_;
  bool locked_;
  FileStamp at_;
};

}  // namespace qrw

#endif  // QRW_PLATFORM_FILE_HOLD_H_
