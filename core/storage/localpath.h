// Where a download may write: inside the download directory, also when
// symbolic links are followed, under a path that spells the object's name
// and that the file system takes.
//
// A path that is lexically inside the directory can still lead out of it
// through a link in one of its folders (DownloadDir/link -> /elsewhere). The
// check resolves, through every link, the deepest folder of the path that
// already exists and requires it to lie inside the resolved directory; the
// folders below it are made afresh by the download and are real folders.
// The file's own name is not followed: the download renames its file over
// it, which replaces a link instead of writing through it.
#ifndef QRW_CORE_STORAGE_LOCALPATH_H_
#define QRW_CORE_STORAGE_LOCALPATH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrw {

// `path` (lexically inside `root`) with its existing folders resolved, or an
// error naming `root` when a link leads out of it. Nothing is created.
Result<std::string> ResolveInside(const std::string& root, const std::string& path);

// Why the object name `key` cannot be a path below a folder that spells it
// exactly, or no error. Paths that a join would clean (a leading, doubled or
// trailing "/", a "." or ".." segment) are refused, and so are "", "." and
// "..": otherwise several names would land on one file, and one download
// would replace another's.
Error CheckLocalName(std::string_view key);

// Whether the file system of the existing folder `root` takes `path` (a
// path below it), where `key` is the part of `path` below `root` and the
// file gets names beside it up to `besideExtra` bytes longer than its own:
// every segment of `key` within the longest name, the last one with room
// for `besideExtra`, and the longest of these paths within the longest path.
Error CheckNameLengths(const std::string& root, const std::string& path, std::string_view key,
                       int64_t besideExtra);

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_LOCALPATH_H_
