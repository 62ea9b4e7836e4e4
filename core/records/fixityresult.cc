/*
 * Compares the SHA-256 digest held in the result with the one registered on its GenericFile, and
 * reports the outcome as a PREMIS event. BuildPremisEvent relies on Sha256Matches, which needs
 * both digests to be present. BucketAndKey separately works out from the URI where the stored copy
 * lies.
 */
#include "core/records/fixityresult.h"

#include <string_view>
#include <vector>

#include "platform/strformat.h"
#include "platform/strings.h"
#include "platform/uuid.h"

namespace qrw {

// platform/digest.h computes SHA-256 with OpenSSL 3's EVP digest interface.
const char kSha256Object[] = "OpenSSL 3 SHA-256 (EVP digest interface)";
const char kSha256Agent[] = "https://www.openssl.org/docs/man3.0/man3/EVP_DigestInit.html";

// Only the last two pieces count: a URI ending in "/preservation/abc" gives bucket "preservation"
// and key "abc". Not const, since a failure is also recorded in the result.
Result<FixityResult::BucketKey> FixityResult::BucketAndKey() {
  // A missing GenericFile counts as an empty URI and ends in the same error.
  const std::string uri = GenericFile ? GenericFile->URI : std::string();
  std::vector<std::string_view> pieces = SplitAll(uri, '/');
  if (pieces.size() < 4) {
    ErrorMessage = Sprintf("GenericFile URI '%s' is invalid", uri);
    // The same URI would fail again, so a retry is ruled out.
    Retry = false;
    return Error::New(ErrorMessage);
  }
  return BucketKey{std::string(pieces[pieces.size() - 2]), std::string(pieces.back())};
}

bool FixityResult::GotDigestFromPreservationFile() const { return !Sha256.empty(); }

// A missing file, a missing checksum and an empty digest all give an empty string.
std::string FixityResult::FedoraSha256() const {
  if (!GenericFile) return "";
  std::shared_ptr<ChecksumAttribute> checksum = GenericFile->GetChecksum("sha256");
  return checksum ? checksum->Digest : "";
}

bool FixityResult::GenericFileHasDigest() const { return !FedoraSha256().empty(); }

bool FixityResult::FixityCheckPossible() const {
  return !Sha256.empty() && GenericFileHasDigest();
}

Result<bool> FixityResult::Sha256Matches() const {
  if (!FixityCheckPossible()) {
    return Error::New(
        "Fixity check is not possible because one or more checksums are not available.");
  }
  // An exact text comparison, so hex digits in different case count as a mismatch.
  return FedoraSha256() == Sha256;
}

// A mismatch still yields an event, with outcome "failure"; an error means only that a digest was
// missing.
Result<std::shared_ptr<PremisEvent>> FixityResult::BuildPremisEvent() const {
  Result<bool> matches = Sha256Matches();
  if (!matches.ok()) return matches.error();

  auto event = std::make_shared<PremisEvent>();
  event->Identifier = NewUuidV4();
  event->EventType = "fixity_check";
  event->DateTime = Timestamp::Now();
  if (matches.value()) {
    event->Detail = "Fixity check against registered hash";
    event->Outcome = "success";
    event->OutcomeInformation = "Fixity matches";
  } else {
    event->Detail = "Fixity does not match expected value";
    event->Outcome = "failure";
    event->OutcomeInformation =
        Sprintf("Expected digest '%s', got '%s'", FedoraSha256(), Sha256);
  }
  event->OutcomeDetail = Sha256;
  event->Object = kSha256Object;
  event->Agent = kSha256Agent;
  return event;
}

}  // namespace qrw
