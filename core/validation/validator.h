// The validator: decides whether one path (a tar file holding a bag, or a bag
// directory) is a bag that the repository will accept, and says why not.
//
//   Result<Validator> v = NewValidator("miami.my_archive.tar");
//   if (!v->IsValid()) { std::cout << v->Failure.message(); }
//
// IsValid checks, in order, the institution prefix of the name, a misnamed
// multipart suffix, whether the path is a tar file or a directory, unpacks a
// tar file, and reads the bag against the profile (bagreadresult.h). The
// first failing step gives the one reason in Failure; the profile
// checks give their whole report.
//
// A tar file is read once, start to end, into an image of the folder it
// would unpack into beside the tar file (tarstream.h), and the bag is read
// from that image just as it would be from the folder. Nothing is written:
// a bag on read-only media, or on a full disk, is checked all the same, and
// nothing the user has beside the tar file is read, written or removed.
#ifndef QRW_CORE_VALIDATION_VALIDATOR_H_
#define QRW_CORE_VALIDATION_VALIDATOR_H_

#include <memory>
#include <string>

#include "core/validation/bagreadresult.h"
#include "core/validation/tarresult.h"
#include "platform/error.h"

// The patterns are handed out compiled; their users include <re2/re2.h>.
namespace re2 {
class RE2;
}  // namespace re2

namespace qrw {

// What FileType reports.
inline constexpr int FileTypeTar = 1;        // a file whose name ends in ".tar"
inline constexpr int FileTypeDirectory = 2;  // a directory (links followed)
inline constexpr int FileTypeOther = 3;      // neither; always with an error

// A name ending in something like a multipart suffix:
// "\.b\d+\.?of\d+$|\.bag\d+\.?of\d+$".
const re2::RE2& reMisnamedMultiPartBag();

// The reason given for a name that looks like a multipart bag but does not
// follow the multipart naming convention.
extern const char kMisnamedMultipartMessage[];

class Validator {
 public:
  // The absolute, cleaned path of the tar file or bag directory.
  std::string PathToFile;
  // Set by IsValid when a tar file was unpacked (or unpacking was tried).
  std::unique_ptr<qrw::TarResult> TarResult;
  // Set by IsValid when the bag directory was read; after a failure its
  // ErrorMessage (the report Failure is made from) and ChecksumErrors
  // stay for the caller to read, unless ReportOnlyInFailure.
  std::unique_ptr<qrw::BagReadResult> BagReadResult;
  // A success until IsValid fails; then the reason, of kind kUnreadable
  // when the path could not be checked at all (it could not be opened or
  // read), kOther when the bag was checked and is not valid.
  Error Failure;
  // Also check what BagIt itself requires beyond the profile (strictbag.h).
  bool Strict = false;
  // For a caller that reads only the failure (qrw_validate): the report,
  // which can run to hundreds of megabytes, moves into Failure instead of
  // being copied there, leaving BagReadResult's own empty, and
  // ChecksumErrors are not gathered (a manifest of a million missing files
  // gives two million of them), so that the report is held once.
  bool ReportOnlyInFailure = false;

  // Runs the checks; on false, Failure holds the reason. Call once.
  bool IsValid();

  // PathToFile without a trailing ".tar": where the bag is read.
  std::string UntarredDir() const;

  // The institution ID of the last element of PathToFile.
  Result<std::string> InstitutionDomain() const;

  // UntarredDir() ends in something resembling a multipart suffix.
  bool LooksLikeMultipart() const;

  // The name has an institution ID and UntarredDir() ends in a proper
  // multipart suffix (".b01.of12").
  bool IsValidMultipartName() const;

  // The last element of PathToFile, with ".tar" appended when it lacks one.
  std::string TarFileName() const;

  // FileTypeTar, FileTypeDirectory, or FileTypeOther with the error that
  // says why.
  std::pair<int, Error> FileType() const;

 private:
  // Reads the tar file into an image and the bag from it; false with
  // Failure set when the tar could not be read whole.
  bool streamAndRead();
};

// A validator for `pathToFile`, made absolute (against the working
// directory) and cleaned. Fails with
// "Cannot determine absolute path from '<path>': <cause>".
Result<Validator> NewValidator(const std::string& pathToFile);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_VALIDATOR_H_
