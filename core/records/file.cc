/*
 * Turns the values recorded on a File into the registry's records: a GenericFile with its
 * checksums and events, or a single event for a replication copy. ToGenericFile takes its events
 * from PremisEvents, and every event here is built by NewEvent; ReplicationEvent first lets
 * LooksLikeURL judge the address. The conversions do not check whether a field has been set, so
 * times, digests and addresses must be on the File beforehand.
 */
#include "core/records/file.h"

#include "core/records/fixityresult.h"
#include "platform/re2.h"
#include "platform/strformat.h"
#include "platform/uuid.h"

namespace qrw {

// Digests come from platform/digest.h (OpenSSL 3's EVP interface); objects
// are stored by our own S3 REST client on libcurl; storage names are
// libuuid's random UUIDs.
const char kMd5Object[] = "OpenSSL 3 MD5 (EVP digest interface)";
const char kMd5Agent[] = "https://www.openssl.org/docs/man3.0/man3/EVP_DigestInit.html";
const char kStorageObject[] = "Quarrow partner library S3 REST client on libcurl";
const char kStorageAgent[] = "https://github.com/quarrow/partner-tools";
const char kBagProcessorObject[] = "Quarrow bag processor";
const char kBagProcessorAgent[] = "https://github.com/quarrow/partner-tools";
const char kUuidObject[] =
    "libuuid (util-linux) uuid_generate_random with the Quarrow partner library S3 REST client";
const char kUuidAgent[] = "https://man7.org/linux/man-pages/man3/uuid_generate.3.html";

namespace {

// Gives each event a fresh UUID and the fixed outcome "Success", so it suits only steps that have
// already succeeded.
std::shared_ptr<PremisEvent> NewEvent(std::string type, const Timestamp& when, std::string detail,
                                      std::string outcomeDetail, std::string object,
                                      std::string agent, std::string outcomeInformation) {
  auto e = std::make_shared<PremisEvent>();
  e->Identifier = NewUuidV4();
  e->EventType = std::move(type);
  e->DateTime = when;
  e->Detail = std::move(detail);
  e->Outcome = "Success";
  e->OutcomeDetail = std::move(outcomeDetail);
  e->Object = std::move(object);
  e->Agent = std::move(agent);
  e->OutcomeInformation = std::move(outcomeInformation);
  return e;
}

}  // namespace

Result<std::shared_ptr<GenericFile>> File::ToGenericFile() const {
  // The md5 checksum carries the file's modification time, not Md5Verified; the sha256 one carries
  // the time it was generated.
  auto md5 = std::make_shared<ChecksumAttribute>(ChecksumAttribute{"md5", Modified, Md5});
  auto sha256 =
      std::make_shared<ChecksumAttribute>(ChecksumAttribute{"sha256", Sha256Generated, Sha256});
  auto gf = std::make_shared<GenericFile>();
  gf->Identifier = Identifier;
  gf->Format = MimeType;
  gf->URI = StorageURL;
  gf->Size = Size;
  // Created is never filled on a File, so Modified serves for both times.
  gf->Created = Modified;
  gf->Modified = Modified;
  gf->ChecksumAttributes = {md5, sha256};
  gf->Events = PremisEvents();
  return gf;
}

// Each event takes its time from its own field. A step not recorded yet still yields its event,
// with an unset time and, for the MD5 check, a bare "md5:".
std::vector<std::shared_ptr<PremisEvent>> File::PremisEvents() const {
  return {
      NewEvent("fixity_check", Md5Verified, "Fixity check against registered hash",
               Sprintf("md5:%s", Md5), kMd5Object, kMd5Agent, "Fixity matches"),
      NewEvent("ingest", StoredAt, "Completed copy to S3", StorageMd5, kStorageObject,
               kStorageAgent, "Put using md5 checksum"),
      NewEvent("fixity_generation", Sha256Generated, "Calculated new fixity value",
               Sprintf("sha256:%s", Sha256), kSha256Object, kSha256Agent, ""),
      NewEvent("identifier_assignment", IdentifierAssigned,
               "Assigned new institution.bag/path identifier", Identifier, kBagProcessorObject,
               kBagProcessorAgent, ""),
      NewEvent("identifier_assignment", UuidGenerated, "Assigned new storage URL identifier",
               StorageURL, kUuidObject, kUuidAgent, ""),
  };
}

Result<std::shared_ptr<PremisEvent>> File::ReplicationEvent(
    const std::string& replicationUrl) const {
  if (!LooksLikeURL(replicationUrl)) {
    return Errorf("Param replicationUrl must be a valid URL. '%s' won't cut it!", replicationUrl);
  }
  // A File has no field for the time of replication, so the event is stamped with the moment of
  // this call.
  return NewEvent("ingest", Timestamp::Now(),
                  "Ingested to replication storage and assigned replication URL identifier",
                  replicationUrl, kUuidObject, kUuidAgent, "");
}

std::string File::S3UUID() const {
  size_t pos = StorageURL.rfind('/');
  if (pos == std::string::npos) return StorageURL;
  // After a trailing slash pos + 1 equals the length, which substr accepts, giving an empty
  // string.
  return StorageURL.substr(pos + 1);
}

bool LooksLikeURL(std::string_view url) {
  // RE2 runs as a finite automaton, so the nested repetition of the path
  // part stays linear in the length of the text.
  static const re2::RE2 kUrlShape(
      R"(^(https?:\/\/)?([\da-z\.-]+)\.([a-z\.]{2,6})([\/\w \.-]*)*\/?$)");
  // PartialMatch covers the whole text only because the pattern is anchored at both ends; here $
  // does not match before a final newline.
  return re2::RE2::PartialMatch(url, kUrlShape);
}

}  // namespace qrw
