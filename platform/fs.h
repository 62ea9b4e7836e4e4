// File-system operations the tools rely on: file status, directory creation
// with parents, removal of a tree, and a directory walk in byte-wise order of
// names that never follows symbolic links.
//
// Error texts follow the form "<op> <path>: <system text>", as in
// "lstat /x/y: No such file or directory".
#ifndef QRW_PLATFORM_FS_H_
#define QRW_PLATFORM_FS_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qrw::fs {

struct FileInfo {
  std::string name;  // last element of the path
  int64_t size = 0;
  mode_t mode = 0;   // st_mode: type and permission bits
  timespec mtime{};
  dev_t dev = 0;     // device and inode: which file it is (Lstat and Stat only)
  ino_t ino = 0;
  bool is_dir() const;
  bool is_regular() const;
  bool is_symlink() const;
  // Whether both describe the very same file, whatever names lead there.
  bool is_same_file(const FileInfo& other) const;
};

// Status of the path itself (Lstat) or of what it points to (Stat).
Result<FileInfo> Lstat(const std::string& path);
Result<FileInfo> Stat(const std::string& path);

// The absolute path of `path` with every symbolic link, "." and ".."
// resolved; the path must exist. Fails with "realpath <path>: <system text>".
Result<std::string> RealPath(const std::string& path);

// The bytes that an unprivileged process may still write on the file system
// that holds `path`; an error when it cannot be told (a file system that
// reports no sizes).
Result<int64_t> FreeSpace(const std::string& path);

// Removes the file (or link, never followed) at `path`, as unlink does:
// "unlink <path>: <system text>" on failure, a directory included.
Error RemoveFile(const std::string& path);

// The names in the directory `dir` ("." and ".." left out), in byte-wise
// order; fails with "open <dir>: ..." or "readdirent <dir>: ...".
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Whether `err` from Stat/Lstat says the path does not exist (ENOENT or
// ENOTDIR), as opposed to any other failure.
bool IsNotExist(const Error& err);

// Creates `path` and every missing parent with `mode` (reduced by the
// process's umask). An existing directory is accepted as it is. A path of
// PATH_MAX bytes or more fails at once with ENAMETOOLONG; however deep the
// path, the work is one loop over it.
Error MkdirAll(const std::string& path, mode_t mode);

// Removes `path` and everything below it; a missing path is no error.
Error RemoveAll(const std::string& path);

// Called for every entry of a walk, the root first; returning an error stops
// the walk with that error.
using WalkFunc = std::function<Error(const std::string& path, const FileInfo& info)>;

// Walks the tree under `root` depth first, the entries of each directory in
// byte-wise order of their names, without following symbolic links. Paths
// passed to `fn` are `root` joined with the entry's path below it. The first
// error (an entry that cannot be examined, or one `fn` returns) ends the walk
// and is returned.
Error Walk(const std::string& root, const WalkFunc& fn);

// Called for every entry of a WalkTypes walk: its path, and whether it is a
// directory (a link to one is not).
using WalkTypeFunc = std::function<Error(const std::string& path, bool isDir)>;

// Walks as Walk does, in the same order, but takes each entry's kind from
// the directory listing itself where the file system records it, so that a
// tree of many files costs no status call per file.
Error WalkTypes(const std::string& root, const WalkTypeFunc& fn);

// Returned by a walk's function for a directory, the walk goes on without
// entering it (and without counting it as a failure).
Error SkipDir();

// Whether the path `a` comes before `b` in a walk of the folder both are
// relative to: element by element, each in byte order, a folder before
// everything in it.
bool WalksBefore(std::string_view a, std::string_view b);

// Merges `more` into `paths`, both relative paths in walk order (WalksBefore),
// so that `paths` holds all of them in walk order.
void MergeInWalkOrder(std::vector<std::string>& paths, std::vector<std::string> more);

// The longest name of one entry and the longest path (in bytes, without
// the closing NUL) that the file system holding the folder `dir` takes.
struct NameLimits {
  int64_t name_max = 255;
  int64_t path_max = 4095;
};
Result<NameLimits> NameLimitsOf(const std::string& dir);

}  // namespace qrw::fs

#endif  // QRW_PLATFORM_FS_H_
