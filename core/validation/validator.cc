#include "core/validation/validator.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "core/validation/bagname.h"
#include "core/validation/strictbag.h"
#include "core/validation/tarstream.h"
#include "platform/filepath.h"
#include "platform/io.h"
#include "platform/re2.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr char kNoPathGiven[] = "You must specify the tar file or directory to validate.";


constexpr char kNoManifest[] = "Required checksum file manifest-md5.txt is missing.";
constexpr char kNoDataDir[] =
    "Bag is missing the data directory, which should contain the payload files.";

constexpr std::string_view kTarSuffix = ".tar";

}  // namespace

const char kMisnamedMultipartMessage[] =
    "This looks like a multipart bag, but it does not conform to naming conventions. "
    "Multipart bags should end with a suffix like '.b01.of12.tar'. "
    "See the Quarrow BagIt specification for details.";

const re2::RE2& reMisnamedMultiPartBag() {
  static const re2::RE2* const pattern =
      new re2::RE2(R"(\.b\d+\.?of\d+$|\.bag\d+\.?of\d+$)");
  return *pattern;
}

Result<Validator> NewValidator(const std::string& pathToFile) {
  Result<std::string> absolute = filepath::Abs(pathToFile);
  if (!absolute.ok()) {
    return Errorf("Cannot determine absolute path from '%s': %v", pathToFile, absolute.error());
  }
  Validator validator;
  validator.PathToFile = absolute.value();
  return validator;
}

std::string Validator::UntarredDir() const {
  if (PathToFile.ends_with(kTarSuffix)) {
    return PathToFile.substr(0, PathToFile.size() - kTarSuffix.size());
  }
  return PathToFile;
}

Result<std::string> Validator::InstitutionDomain() const {
  if (PathToFile.empty()) {
    return Error::New(kNoPathGiven);
  }
  return GetInstitutionFromBagName(filepath::Base(PathToFile));
}

bool Validator::LooksLikeMultipart() const {
  return re2::RE2::PartialMatch(UntarredDir(), reMisnamedMultiPartBag());
}

bool Validator::IsValidMultipartName() const {
  if (!InstitutionDomain().ok()) {
    return false;
  }
  return re2::RE2::PartialMatch(UntarredDir(), MultipartSuffix());
}

std::string Validator::TarFileName() const {
  std::string name = filepath::Base(PathToFile);
  if (!name.ends_with(kTarSuffix)) {
    name += kTarSuffix;
  }
  return name;
}

std::pair<int, Error> Validator::FileType() const {
  if (PathToFile.empty()) {
    return {FileTypeOther, Error::New(kNoPathGiven)};
  }
  // Opened without waiting, so that a FIFO cannot stall it; nothing is read.
  Result<io::File> file = io::File::OpenNonBlocking(PathToFile);
  if (!file.ok()) {
    return {FileTypeOther, file.error().WithKind(ErrorKind::kUnreadable)};
  }
  Result<mode_t> mode = file->Mode();
  if (!mode.ok()) {
    return {FileTypeOther, mode.error().WithKind(ErrorKind::kUnreadable)};
  }
  if (S_ISDIR(mode.value())) {
    return {FileTypeDirectory, Error()};
  }
  if (filepath::Base(PathToFile).ends_with(kTarSuffix)) {
    return {FileTypeTar, Error()};
  }
  // A compressed tar (".tar.gz", ".tgz") gets the line a compressed file
  // named ".tar" gets.
  if (std::string kind = CompressionOf(PathToFile); !kind.empty()) {
    return {FileTypeOther, Errorf("%s is compressed (%s); qrw_validate reads uncompressed tar "
                                  "files",
                                  filepath::Base(PathToFile), kind)};
  }
  return {FileTypeOther, Errorf("Bag '%s' must be either a tar file or a directory", PathToFile)};
}

bool Validator::streamAndRead() {
  // The tar is read once, into an image of the folder it would unpack
  // into beside it; nothing is written, so neither write access nor room
  // on the disk is needed.
  StreamedTar streamed = StreamTar(PathToFile);
  TarResult = std::make_unique<qrw::TarResult>(std::move(streamed.Result));
  if (streamed.Failure.failed()) {
    Failure = std::move(streamed.Failure);
    return false;
  }
  // The bag is where a folder named like the tar file would be; an archive
  // that put its files elsewhere simply has no bag there.
  const TarImage& image = *streamed.Image;
  BagReadResult = std::make_unique<qrw::BagReadResult>(
      ReadBag(filepath::Join(image.Root(), filepath::Base(UntarredDir())), image,
              /*keepChecksumErrors=*/!ReportOnlyInFailure));
  if (Strict) {
    AddStrictBagProblems(BagReadResult->Path, *BagReadResult, image);
  }
  // What was read must still be the tar file the verdict is about.
  if (std::string changed = TarChangedProblem(TarResult->InputFile, streamed.Stamp); !changed.empty()) {
    Failure = Error::New(std::move(changed));
    return false;
  }
  return true;
}

bool Validator::IsValid() {
  if (Result<std::string> domain = InstitutionDomain(); !domain.ok()) {
    Failure = Error::New(domain.error().message());
    return false;
  }
  if (LooksLikeMultipart() && !IsValidMultipartName()) {
    Failure = Error::New(kMisnamedMultipartMessage);
    return false;
  }
  auto [type, err] = FileType();
  if (err.failed()) {
    Failure = err;
    return false;
  }
  if (type == FileTypeTar) {
    if (!streamAndRead()) {
      return false;
    }
  } else {
    // A directory, read where it is (without a trailing ".tar" in its name).
    // Strictly, every payload manifest is verified: the profile's check
    // hashes each large file by all their algorithms in one read.
    std::optional<bagit::ManifestDigests> others;
    if (Strict) others.emplace(PayloadManifestAlgorithms(UntarredDir()));
    BagReadResult = std::make_unique<qrw::BagReadResult>(
        ReadBag(UntarredDir(), /*keepChecksumErrors=*/!ReportOnlyInFailure,
                others ? &*others : nullptr));
    if (Strict) {
      AddStrictBagProblems(BagReadResult->Path, *BagReadResult, bagit::DiskContents(),
                           &*others);
    }
  }

  if (BagReadResult->ErrorMessage.empty()) {
    return true;
  }
  // The report may run to hundreds of megabytes: for a caller that reads
  // only the failure it moves there, else it is copied.
  std::string report = ReportOnlyInFailure ? std::move(BagReadResult->ErrorMessage)
                                                : BagReadResult->ErrorMessage;
  if (report.find("Unable to parse a manifest") != std::string::npos) {
    report = kNoManifest;
  } else if (report.find("Payload directory does not exist") != std::string::npos) {
    report = kNoDataDir;
  }
  Failure = Error::New(std::move(report));
  return false;
}

}  // namespace qrw
