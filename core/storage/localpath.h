// Where a download may write: inside the download directory, also when
// symbolic links are followed.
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

#include <string>

#include "platform/error.h"

namespace qrw {

// `path` (lexically inside `root`) with its existing folders resolved, or an
// error naming `root` when a link leads out of it. Nothing is created.
Result<std::string> ResolveInside(const std::string& root, const std::string& path);

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_LOCALPATH_H_
