// The rules on entry names that unpacking a tarred bag applies, shared by
// Untar (tarresult.h) and the one-pass read (tarstream.h).
#ifndef QRW_CORE_VALIDATION_TARNAMES_H_
#define QRW_CORE_VALIDATION_TARNAMES_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrw {

// Whether the relative name stays inside the folder it is joined to at
// every step: no ".." element climbs above the folder, even on the way to a
// place inside it. An absolute name counts as relative to the folder.
bool StaysInside(std::string_view name);

// Whether `rel` is a relative path that cleaning leaves as it is: not
// empty, no leading or trailing separator, no empty, "." or ".." element.
// Joined to a clean folder, such a path needs no cleaning either.
bool IsCleanRelative(std::string_view rel);

// The last "/"-separated element of the tar path (backslashes read as "/").
std::string TarPathLastElement(const std::string& tarFilePath);

// `name` without a trailing ".tar".
std::string TrimTarSuffix(const std::string& name);

// `text` without the first occurrence of `part`.
std::string RemoveFirst(std::string text, const std::string& part);

// The top folder check: empty when the first directory entry `entryName`
// is named like the tar file, else the message that refuses the archive.
std::string TopFolderProblem(const std::string& tarFilePath, const std::string& entryName);

// The message for an entry whose name leads out of the unpacking folder.
std::string LeadsOutsideMessage(const std::string& entryName);

// The messages both readings give for the same failures:
//   "Error reading tar file header: <cause>. Either this is not a tar file, or the
//    file is corrupt."  (one line)
std::string HeaderReadMessage(const Error& cause);
//   "Could not create destination file '<path>' while unpacking tar archive: <cause>"
std::string MakeFolderMessage(const std::string& outputPath, const Error& cause);
//   "Error copying file from tar archive to '<path>': <cause>"
std::string CopyFailedMessage(const std::string& outputPath, const Error& cause);
// The warning for an entry that is neither a regular file nor a directory.
std::string IgnoredEntryMessage(const std::string& entryName, char typeflag);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_TARNAMES_H_
