// The record of what unpacking a tarred bag did (TarResult); the unpacking
// itself is Untar (untar.h).
#ifndef QRW_CORE_VALIDATION_TARRESULT_H_
#define QRW_CORE_VALIDATION_TARRESULT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/records/file.h"
#include "core/records/genericfile.h"

namespace qrw {

struct TarResult {
  std::string InputFile;  // absolute path of the tar file
  // The unpacking folder joined with the first path element of the first
  // entry; empty for an archive without entries.
  std::string OutputDir;
  std::string ErrorMessage;  // the one error that stopped unpacking, or empty
  std::vector<std::string> Warnings;  // one per skipped entry, archive order
  // Every regular file written, relative to OutputDir; sorted by bytes after
  // a complete unpacking, in archive order after an error.
  std::vector<std::string> FilesUnpacked;
  std::vector<std::shared_ptr<File>> Files;  // one per payload file, archive order

  // Some file has NeedsSave set.
  bool AnyFilesNeedSaving() const;
  // The Path of every file, in order.
  std::vector<std::string> FilePaths() const;
  // The first file whose Path equals `filePath` exactly; null when none.
  std::shared_ptr<File> GetFileByPath(const std::string& filePath) const;
  // Marks the files the registry already holds: for each generic file, the
  // file at its OriginalPath gets ExistingFile; when its Md5 also equals the
  // registered "md5" digest, NeedsSave is cleared and StorageURL, StorageMd5
  // and StoredAt (time of the last "ingest" event) come from the registry.
  void MergeExistingFiles(const std::vector<std::shared_ptr<GenericFile>>& genericFiles);
  // Some file has a StorageURL.
  bool AnyFilesCopiedToPreservation() const;
  // No file needs saving without having a StorageURL (true for no files).
  bool AllFilesCopiedToPreservation() const;
};

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_TARRESULT_H_
