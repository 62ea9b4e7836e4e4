#include "core/partner/downloadroom.h"

#include <cerrno>

#include "core/storage/partialdownload.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/progress.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

// "1234567 bytes (1.2 MiB)".
std::string Figure(int64_t bytes) {
  return Sprintf("%d bytes (%s)", bytes, progress::FormatBytes(bytes));
}

std::string FileMd5(const std::string& path) {
  Result<io::File> file = io::File::OpenRegular(path);
  if (!file.ok()) {
    return "";
  }
  Digest md5(DigestAlgorithm::kMd5);
  return io::Copy(md5, file.value()).ok() ? md5.FinishHex() : "";
}

}  // namespace

int64_t BytesStillToFetch(const std::string& bucket, const S3Key& key, const std::string& path) {
  Result<PartialRecord> kept = ReadPartialRecord(PartialRecordPath(path));
  const PartialRecord object{bucket, key.Key, key.ETag, key.Size, 0, {}};
  if (kept.ok() && kept->SameObject(object) && fs::Stat(PartialFilePath(path)).ok()) {
    return key.Size - kept->KeptBytes();
  }
  return key.Size;
}

Error CheckRoom(const std::string& dir, const std::string& key, int64_t needed) {
  Result<int64_t> free = fs::FreeSpace(dir);
  if (!free.ok() || needed <= free.value()) {
    return {};
  }
  return Errorf("not enough room in %s: %s still needs %s, and only %s are free. Nothing was "
                "fetched; make room and run the download again.",
                dir, key, Figure(needed), Figure(free.value()));
}

std::optional<std::string> DiskFullLine(const Error& failure, const std::string& bucket,
                                        const S3Key& key, const std::string& path) {
  const std::string dir = filepath::Dir(path);
  const int64_t needed = BytesStillToFetch(bucket, key, path);
  Result<int64_t> free = fs::FreeSpace(dir);
  if (failure.errnum() != ENOSPC && (!free.ok() || needed <= free.value())) {
    return std::nullopt;
  }
  std::string line = Sprintf("The disk of %s is full: %s still needs %s%s.", dir, key.Key,
                             Figure(needed),
                             free.ok() ? Sprintf(", and %s are free", Figure(free.value())) : "");
  if (fs::Stat(PartialFilePath(path)).ok()) {
    line += Sprintf(" What was fetched is kept in %s, with its record %s, for a later run once "
                    "there is room; deleting the two gives their space back.",
                    PartialFilePath(path), PartialRecordPath(path));
  } else {
    line += " Nothing of it was kept.";
  }
  return line;
}

ReplacedFile LookAtReplacedFile(const std::string& path, int64_t objectSize) {
  ReplacedFile before;
  // A link at the name is replaced, not written through: no file of the
  // user's bytes is lost with it.
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info.ok() || !info->is_regular()) {
    return before;
  }
  before.exists = true;
  before.size = info->size;
  if (info->size == objectSize) {
    before.md5 = FileMd5(path);
  }
  return before;
}

std::optional<std::string> ReplacedLine(const ReplacedFile& before, const std::string& path,
                                        const std::string& newMd5) {
  if (!before.exists) {
    return std::nullopt;
  }
  if (!before.md5.empty() && before.md5 == newMd5) {
    return std::nullopt;  // nothing was lost: the "[OK]" line confirms it
  }
  return Sprintf("Replaced %s, which held %s before.", path, Figure(before.size));
}

}  // namespace qrw
