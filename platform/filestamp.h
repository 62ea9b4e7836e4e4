// What tells that a file is still the one that was read: its size,
// modification and change times, device and inode. A file written, cut,
// touched or replaced by another under the same name stamps differently.
#ifndef QRW_PLATFORM_FILESTAMP_H_
#define QRW_PLATFORM_FILESTAMP_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qrw {

struct FileStamp {
  int64_t size = 0;
  timespec mtime{};
  timespec ctime{};
  dev_t dev = 0;
  ino_t ino = 0;

  bool SameAs(const FileStamp& other) const;
};

// The stamp of the open file `fd`, or of what `path` names (links
// followed); the error is fstat(2)'s or stat(2)'s.
Result<FileStamp> StampOf(int fd, const std::string& path);
Result<FileStamp> StampOf(const std::string& path);

}  // namespace qrw

#endif  // QRW_PLATFORM_FILESTAMP_H_
