// One payload file of a bag as unpacking found it (File), and what ingest
// turns it into: the registry's GenericFile with its checksums, and the
// PREMIS events that document the ingest.
#ifndef QRW_CORE_RECORDS_FILE_H_
#define QRW_CORE_RECORDS_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/genericfile.h"
#include "core/records/premisevent.h"
#include "core/records/timestamp.h"
#include "platform/error.h"

namespace qrw {

// The software named in the ingest events' Object and Agent fields.
extern const char kMd5Object[];         // the MD5 implementation (OpenSSL 3)
extern const char kMd5Agent[];
extern const char kStorageObject[];     // our S3 client
extern const char kStorageAgent[];
extern const char kBagProcessorObject[];  // "Quarrow bag processor"
extern const char kBagProcessorAgent[];
extern const char kUuidObject[];        // libuuid with our S3 client
extern const char kUuidAgent[];

struct File {
  std::string Path;           // inside the bag, from "data/" on
  int64_t Size = 0;           // from the tar header
  Timestamp Created;          // never set here
  Timestamp Modified;         // from the tar header (local zone)
  std::string Md5;            // with ingest data only
  Timestamp Md5Verified;      // set by later ingest stages
  std::string Sha256;         // with ingest data only
  Timestamp Sha256Generated;  // UTC
  std::string Uuid;           // the file's storage name, a v4 UUID
  Timestamp UuidGenerated;    // UTC
  std::string MimeType;       // "mime type disabled" with ingest data, else empty
  std::string ErrorMessage;   // why the file could not be written, or empty
  std::string StorageURL;     // the preserved copy, once stored
  Timestamp StoredAt;
  std::string StorageMd5;
  std::string Identifier;     // clean bag name + "/" + Path
  Timestamp IdentifierAssigned;  // local zone
  bool ExistingFile = false;  // the registry already holds this path
  bool NeedsSave = true;      // no identical copy stored yet
  std::string ReplicationError;

  // A new generic file with an "md5" and a "sha256" checksum and the five
  // ingest events; the error is always empty.
  Result<std::shared_ptr<GenericFile>> ToGenericFile() const;

  // The five events of a normal ingest, with fresh identifiers, in order:
  // fixity_check (MD5), ingest (copy to S3), fixity_generation (SHA-256),
  // identifier_assignment (identifier), identifier_assignment (storage URL).
  std::vector<std::shared_ptr<PremisEvent>> PremisEvents() const;

  // The "ingest" event of a copy to replication storage at `replicationUrl`;
  // an error when that does not look like a URL (LooksLikeURL).
  Result<std::shared_ptr<PremisEvent>> ReplicationEvent(const std::string& replicationUrl) const;

  // The text after the last "/" of StorageURL (all of it without "/").
  std::string S3UUID() const;
};

// Whether the whole of `url` has the shape of a web address:
// ^(https?:\/\/)?([\da-z\.-]+)\.([a-z\.]{2,6})([\/\w \.-]*)*\/?$
// matched in linear time (RE2). Case-sensitive; ports, queries, fragments and
// percent escapes do not match.
bool LooksLikeURL(std::string_view url);

}  // namespace qrw

#endif  // QRW_CORE_RECORDS_FILE_H_
