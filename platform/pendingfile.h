// A download's file, which appears under its final name only when complete.
//
// The bytes go to a new hidden file in the final name's own folder (a new
// name of random letters, created exclusively, so nothing already there is
// opened or followed). The folder is opened once, and every name is taken
// relative to it. Commit makes the file durable and renames it over the
// final name, which replaces a file or a symbolic link there instead of
// writing through it; it commits only the file that was written: the
// temporary name must still lead to it just before the rename, and the
// final name just after. Destroyed without
// Commit (a failed copy, a digest that does not match, an interrupt), it
// removes the temporary file, and whatever stood at the final name stays as
// it was. On a forced exit after an interrupt the temporary file is removed
// too.
//
// A kept file (OpenKept) is one of a fixed name that a later run continues
// (a download's partial file): destroyed without Commit it stays, unless it
// was discarded. Nothing is removed that is not the file written: a file
// another put at the name stays.
//
// Every such file is locked (flock) while it is open, so that the clean-up
// of files left by runs that ended early can tell them from the files of a
// run still going.
#ifndef QRW_PLATFORM_PENDINGFILE_H_
#define QRW_PLATFORM_PENDINGFILE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/interrupt.h"
#include "platform/io.h"

namespace qrw {

class PendingFile : public io::Writer {
 public:
  // Makes the temporary file for `path` in its folder, which must exist.
  // The file gets the permission bits a newly created file would
  // (0666 reduced by the umask).
  static Result<std::unique_ptr<PendingFile>> Create(const std::string& path);
  // Opens for reading and writing the kept file `temporary` in the folder
  // of `final_path`, creating it when missing. It must be a regular file:
  // anything else at that name (a link, say) is removed first, never
  // followed, and so is another user's file. Not locked yet (TryLock);
  // fails with "open <temporary>: ...".
  static Result<std::unique_ptr<PendingFile>> OpenKept(const std::string& temporary,
                                                       const std::string& final_path);

  ~PendingFile() override;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  Error Write(const void* buf, size_t size) override;
  // Writes all `size` bytes at `offset`, leaving the file position as it
  // was; may be called from several threads at once.
  Error WriteAt(const void* buf, size_t size, int64_t offset);
  // Reads exactly `size` bytes at `offset` back from what was written;
  // may be called from several threads at once, beside WriteAt.
  Error ReadAt(void* buf, size_t size, int64_t offset) const;
  // Asks the kernel to start writing `size` bytes at `offset` to disk
  // without waiting for it, so that Commit has less left to wait for.
  void StartWriteback(int64_t offset, int64_t size) const;
  // Waits until `size` bytes at `offset` (whose write-back was started a
  // while ago) are written to disk, and drops them from the page cache:
  // bytes that will not be read again then hold no memory, and the next
  // writes take the pages just freed instead of fresh ones, which cost the
  // kernel far more to hand out (they are zeroed, and on a virtual machine
  // first taken from the host). The file's content is not touched.
  void ReleaseWrittenBack(int64_t offset, int64_t size) const;

  // Takes the file's lock without waiting: false when another open file
  // (of this run or another) holds it.
  bool TryLock() const;
  // The file's size now; fails with "stat <temporary>: ...".
  Result<int64_t> Size() const;

  // Cuts the file to `size` bytes.
  Error Truncate(int64_t size) const;
  // Flushes the file's data (not its times) to disk.
  Error SyncData() const;

  // Flushes the file to disk, closes it and renames it over the final name.
  // With `size` (not -1), the file must hold exactly that many bytes: one
  // that has grown or shrunk (another process wrote to it) fails with
  // kMismatch and keeps its temporary name.
  Error Commit(int64_t size = -1);
  // Removes the file now, kept or not.
  void Discard();

  const std::string& temporary_path() const { return temporary_; }

 private:
  PendingFile(int fd, int dir_fd, std::string temporary, std::string final_path, bool kept);
  // Whether `name` in the folder leads to the file this holds open.
  bool IsOurs(const std::string& name) const;
  void RemoveIfOurs();
  Error CheckSize(int64_t size) const;

  int fd_;
  int dir_fd_;  // the folder, opened once: names are taken relative to it
  std::string temporary_;
  std::string final_;
  std::string name_;        // temporary_'s base name
  std::string final_name_;  // final_'s base name
  bool kept_;
  bool committed_ = false;
  bool discarded_ = false;
  std::unique_ptr<OnInterrupt> remove_on_forced_exit_;  // not for a kept file
};

// The hidden name beside `path` that the download's files take:
// its folder, "." + its base name (cut to 200 bytes, leaving room within a
// name's 255 for the suffix) + `suffix`.
std::string HiddenNameBeside(const std::string& path, const std::string& suffix);

// The temporary file that Create makes for `path` is named
// HiddenNameBeside(path, kPendingTemporaryInfix) and then this many random
// letters or digits (mkstemp's XXXXXX).
inline constexpr char kPendingTemporaryInfix[] = ".part-";
inline constexpr size_t kPendingTemporaryRandomLength = 6;

// Whether the regular file at `path` (a link there is not followed) is held
// locked by a pending file that is open, in this run or another.
bool IsLockedFile(const std::string& path);

// Removes the regular file at `path` (a link there is not followed) unless
// a pending file that is open holds it locked.
void RemoveUnlessLocked(const std::string& path);

}  // namespace qrw

#endif  // QRW_PLATFORM_PENDINGFILE_H_
