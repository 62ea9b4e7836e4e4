// The registry's record of one preserved file: the GenericFile, with its
// checksums (ChecksumAttribute, one per algorithm) and its PREMIS events.
//
// Lists hold shared references; a null entry is an empty entry, which
// lookups skip and the JSON forms write as null. An empty list is an absent
// list and is written as null too.
#ifndef QRW_CORE_RECORDS_GENERICFILE_H_
#define QRW_CORE_RECORDS_GENERICFILE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/premisevent.h"
#include "core/records/timestamp.h"
#include "platform/error.h"

namespace qrw {

struct ChecksumAttribute {
  std::string Algorithm;  // "algorithm": such as "md5" or "sha256"
  Timestamp DateTime;     // "datetime": when computed or verified
  std::string Digest;     // "digest": lower-case hexadecimal
};

// The checksum as a JSON object: "algorithm", "datetime", "digest".
void to_json(nlohmann::ordered_json& j, const ChecksumAttribute& c);

struct GenericFile {
  std::string Id;          // "id": the registry's own id
  std::string Identifier;  // "identifier": institution/bag/data/path...
  std::string Format;      // "file_format": a MIME type
  std::string URI;         // "uri": the preserved copy's address
  int64_t Size = 0;        // "size"
  Timestamp Created;       // "created"
  Timestamp Modified;      // "modified"
  std::vector<std::shared_ptr<ChecksumAttribute>> ChecksumAttributes;  // "checksum"
  std::vector<std::shared_ptr<PremisEvent>> Events;                    // "premisEvents"

  // The JSON text for the registry: one object with the members
  // "checksum_attributes", "created", "file_format", "identifier",
  // "modified", "size", "uri", in that (sorted) order, compact. Id and
  // Events are never written. Fails with the encoder's error when a value
  // cannot be encoded (a text that is not UTF-8, a year outside 0..9999).
  Result<std::string> SerializeForPellam() const;

  // The record for a bulk save: a map (sorted by key) of the eight entries
  // "checksum", "created", "file_format", "identifier", "modified",
  // "premisEvents", "size", "uri", each the field's value as JSON; nested
  // checksums and events are objects with their own keys, in field order.
  // Encode with nlohmann::ordered_json(map).dump().
  std::map<std::string, nlohmann::ordered_json> ToMapForBulkSave() const;

  // "data/" and everything after the first "/data/" of Identifier.
  Result<std::string> OriginalPath() const;
  // The second "/"-separated piece of Identifier.
  Result<std::string> BagName() const;
  // The first "/"-separated piece of Identifier.
  Result<std::string> InstitutionId() const;

  // The first checksum whose Algorithm equals `algorithm` exactly; null when
  // none does.
  std::shared_ptr<ChecksumAttribute> GetChecksum(const std::string& algorithm) const;

  // Copies of the events whose EventType equals `eventType` exactly, in list
  // order.
  std::vector<PremisEvent> FindEventsByType(const std::string& eventType) const;

  // The text after the last "/" of URI (empty when URI ends in "/").
  Result<std::string> PreservationStorageFileName() const;
};

}  // namespace qrw

#endif  // QRW_CORE_RECORDS_GENERICFILE_H_
