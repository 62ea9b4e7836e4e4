// What a download asks of the local disk before it starts, and what it tells
// the user about it afterwards:
//
//   - the bytes still to fetch (the object less what a partial download of
//     the same object kept) must fit in the free space of the download
//     directory, or the download is refused before a byte is fetched, with
//     both figures;
//   - a fetch that failed on a full disk gets a line naming the partial
//     file and its record that hold what was fetched, the space still
//     needed, and that deleting the two gives the space back;
//   - a file that the download replaced is named with its old size; one
//     that already held the object's bytes gets no line (nothing was lost,
//     and the program's "[OK]" line confirms it).
#ifndef QRW_CORE_PARTNER_DOWNLOADROOM_H_
#define QRW_CORE_PARTNER_DOWNLOADROOM_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/s3client.h"
#include "platform/error.h"

namespace qrw {

// The bytes of `key` of `bucket` still to fetch into `path`.
int64_t BytesStillToFetch(const std::string& bucket, const S3Key& key, const std::string& path);

// An error when `needed` bytes do not fit in the free space of `dir` (none
// when they do, or when the free space cannot be told: the fetch then finds
// out).
Error CheckRoom(const std::string& dir, const std::string& key, int64_t needed);

// For a fetch of `key` into `path` that failed with `failure`: the line to
// write when the disk is full, else nothing.
std::optional<std::string> DiskFullLine(const Error& failure, const std::string& bucket,
                                        const S3Key& key, const std::string& path);

// The file a download is about to replace, as it was before.
struct ReplacedFile {
  bool exists = false;
  int64_t size = 0;
  std::string md5;  // of its bytes, read only when its size is the object's
};
// The regular file at `path`, if any; its MD5 when it has `objectSize` bytes.
ReplacedFile LookAtReplacedFile(const std::string& path, int64_t objectSize);
// The line about it once the download of bytes with MD5 `newMd5` succeeded,
// or nothing when there was no file or it held the same bytes.
std::optional<std::string> ReplacedLine(const ReplacedFile& before, const std::string& path,
                                        const std::string& newMd5);

}  // namespace qrw

#endif  // QRW_CORE_PARTNER_DOWNLOADROOM_H_
