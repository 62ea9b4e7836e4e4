/*
 * Reduces a stat result to the five values that identify one state of a file, so that two readings
 * can be compared. Both StampOf overloads go through FromStat, so stamps from a descriptor and
 * from a path are comparable.
 */
#include "platform/filestamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace qrw {
namespace {

FileStamp FromStat(const struct stat& st) {
  FileStamp stamp;
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.mtime = st.st_mtim;
  stamp.ctime = st.st_ctim;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  return stamp;
}

// Nanoseconds count, so changes within one second can still show.
bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileStamp::SameAs(const FileStamp& other) const {
  return size == other.size && SameTime(mtime, other.mtime) && SameTime(ctime, other.ctime) &&
         dev == other.dev && ino == other.ino;
}

Result<FileStamp> StampOf(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return ErrnoError("fstat", path, errno);
  return FromStat(st);
}

Result<FileStamp> StampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  return FromStat(st);
}

}  // namespace qrw
