// Unpacking a tarred bag (Untar) into a TarResult (tarresult.h).
//
// A bag travels as one tar file whose entries all lie under one top folder
// named like the bag: miami.my_archive.tar holds miami.my_archive/bagit.txt,
// miami.my_archive/data/..., and so on. Untar writes the entries below a
// folder (by default the tar file's own folder, so that the bag becomes a
// sibling of the tar file); tag files are copied as they are, and every
// payload file (a name containing "/data/") also gets a File record with its
// repository identifier, a fresh UUID and, on request, its MD5 and SHA-256.
//
// Untar never writes outside the folder it unpacks into: an entry whose name
// leads out of it stops unpacking. What each entry is comes from the entry
// rules it shares with the one-pass read (tarjudge.h): only entries of type
// '0' (or NUL) and '5' are unpacked; links, devices, FIFOs, contiguous
// files and every other type are never created, and each gives a warning.
// A regular file with a pax sparse map is not written either (its holes
// would take their room on disk); it gives the warning of type 'S'.
#ifndef QRW_CORE_VALIDATION_UNTAR_H_
#define QRW_CORE_VALIDATION_UNTAR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/records/file.h"
#include "core/validation/tarresult.h"
#include "core/records/timestamp.h"
#include "platform/error.h"
#include "platform/io.h"

namespace qrw {

// Unpacks the tar file `tarFilePath` below `unpackDir` (the tar file's own
// folder when empty). `bagName` is the tar file's base name, ".tar" included;
// identifiers are built from it. `buildIngestData` asks for the digests and
// media type of payload files. Every failure is in the result's ErrorMessage.
//
// The top folder check compares the first directory entry with the tar
// file's name, whatever `unpackDir` is. A caller that must not touch what
// already lies beside the tar file passes a fresh private directory, reads
// the bag at OutputDir and removes the directory afterwards.
TarResult Untar(const std::string& tarFilePath, const std::string& bagName, bool buildIngestData,
                const std::string& unpackDir = "");

// Large payload files are hashed on worker threads while the unpacking reads
// on; an interrupted run (platform/interrupt.h) stops at the next entry or
// block with InterruptedError's text as ErrorMessage, after every worker has
// finished.

// Copies the rest of `content` (the current tar entry) into a new file
// `destination` (truncated if it exists; mode 0644 less the umask). Returns
// the first error of creating, copying or closing.
Error saveFile(const std::string& destination, io::Reader& content);

// Copies `content` (the current tar entry, named `fileName` in the archive)
// to `tarDirectory` joined with `fileName`, and returns its File record: Path
// from the first "/data/" on, Size and Modified from the arguments, a fresh
// UUID; with `buildIngestData` also Md5, Sha256 (fed from the same bytes as
// the file), Sha256Generated and MimeType "mime type disabled". Failures,
// including a copy that fails or ends short of `size`, are in ErrorMessage.
// A name that leads out of `tarDirectory` is refused.
std::shared_ptr<File> buildFile(io::Reader& content, const std::string& tarDirectory,
                                const std::string& fileName, int64_t size,
                                const Timestamp& modTime, bool buildIngestData);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_UNTAR_H_
