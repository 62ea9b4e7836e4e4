// One fixity check of a preserved file: the SHA-256 computed from the copy
// stored in S3, set against the SHA-256 the registry holds for the file, and
// the outcome as a PREMIS "fixity_check" event.
//
// A plain value; its fields are set by whoever holds it. The registered
// digest is that of the generic file's first "sha256" checksum
// (GenericFile::GetChecksum). A null GenericFile counts as a file without
// URI and without checksums.
#ifndef QRW_CORE_RECORDS_FIXITYRESULT_H_
#define QRW_CORE_RECORDS_FIXITYRESULT_H_

#include <memory>
#include <string>

#include "core/records/genericfile.h"
#include "core/records/premisevent.h"
#include "core/records/timestamp.h"
#include "platform/error.h"

namespace qrw {

// Names of the SHA-256 implementation that computes stored copies' digests
// (platform/digest.h), for the events' Object and Agent.
extern const char kSha256Object[];
extern const char kSha256Agent[];

struct FixityResult {
  std::shared_ptr<qrw::GenericFile> GenericFile;  // may be null
  std::shared_ptr<void> NsqMessage;               // the queue message; carried only
  bool S3FileExists = false;  // the stored copy could be opened
  std::string Sha256;         // of the stored copy; empty until computed
  Timestamp CalculatedAt;     // when Sha256 was computed (set by the caller)
  std::string ErrorMessage;   // the last failure; empty when none
  bool Retry = false;         // a new attempt may succeed

  struct BucketKey {
    std::string bucket;
    std::string key;
  };

  FixityResult() = default;
  explicit FixityResult(std::shared_ptr<qrw::GenericFile> gf) : GenericFile(std::move(gf)) {}

  // The bucket (next-to-last "/"-piece) and key (last piece) of the generic
  // file's URI. With fewer than 4 pieces sets ErrorMessage to
  // "GenericFile URI '<uri>' is invalid" and Retry to false, and returns an
  // error with that text. The only operation that changes the record.
  Result<BucketKey> BucketAndKey();

  // Sha256 is not empty.
  bool GotDigestFromPreservationFile() const;
  // The registered digest; empty when the file has no "sha256" checksum.
  std::string FedoraSha256() const;
  bool GenericFileHasDigest() const;
  // Both digests are present.
  bool FixityCheckPossible() const;
  // Whether the registered digest equals Sha256 exactly (case counts); an
  // error when a digest is missing.
  Result<bool> Sha256Matches() const;
  // A new "fixity_check" event for this check (fresh v4 UUID, the current
  // time in UTC); an error when a digest is missing. The generic file is not
  // changed.
  Result<std::shared_ptr<PremisEvent>> BuildPremisEvent() const;
};

}  // namespace qrw

#endif  // QRW_CORE_RECORDS_FIXITYRESULT_H_
