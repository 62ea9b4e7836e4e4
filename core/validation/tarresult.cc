/*
 * Answers questions about an unpacked bag's payload records and folds in what the registry already
 * knows of them. Lookups are linear scans over Files. MergeExistingFiles finds its targets through
 * GetFileByPath and then changes the NeedsSave and StorageURL fields that the yes/no queries read.
 */
#include "core/validation/tarresult.h"

namespace qrw {

bool TarResult::AnyFilesNeedSaving() const {
  for (const auto& f : Files) {
    if (f->NeedsSave) return true;
  }
  return false;
}

std::vector<std::string> TarResult::FilePaths() const {
  std::vector<std::string> paths;
  paths.reserve(Files.size());
  for (const auto& f : Files) paths.push_back(f->Path);
  return paths;
}

std::shared_ptr<File> TarResult::GetFileByPath(const std::string& filePath) const {
  for (const auto& f : Files) {
    if (f->Path == filePath) return f;
  }
  return nullptr;
}

void TarResult::MergeExistingFiles(const std::vector<std::shared_ptr<GenericFile>>& genericFiles) {
  for (const auto& gf : genericFiles) {
    if (!gf) continue;
    Result<std::string> originalPath = gf->OriginalPath();
    // An OriginalPath error becomes an empty path, which can only match a record whose Path is
    // empty.
    std::shared_ptr<File> file = GetFileByPath(originalPath.ok() ? originalPath.value() : "");
    if (!file) continue;
    file->ExistingFile = true;
    std::shared_ptr<ChecksumAttribute> md5 = gf->GetChecksum("md5");
    if (!md5) continue;
    // On a differing digest the record keeps NeedsSave and its storage fields: a known file with
    // new content.
    if (file->Md5 == md5->Digest) {
      file->NeedsSave = false;
      file->StorageURL = gf->URI;
      file->StorageMd5 = md5->Digest;
      std::vector<PremisEvent> ingests = gf->FindEventsByType("ingest");
      if (!ingests.empty()) file->StoredAt = ingests.back().DateTime;
    }
  }
}

bool TarResult::AnyFilesCopiedToPreservation() const {
  for (const auto& f : Files) {
    if (!f->StorageURL.empty()) return true;
  }
  return false;
}

bool TarResult::AllFilesCopiedToPreservation() const {
  for (const auto& f : Files) {
    if (f->NeedsSave && f->StorageURL.empty()) return false;
  }
  return true;
}

}  // namespace qrw
