#include "core/validator.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/bagname.h"
#include "core/strictbag.h"
#include "platform/filepath.h"
#include "platform/interrupt.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw {
namespace {

constexpr char kNoPathGiven[] = "You must specify the tar file or directory to validate.";


constexpr char kNoManifest[] = "Required checksum file manifest-md5.txt is missing.";
constexpr char kNoDataDir[] =
    "Bag is missing the data directory, which should contain the payload files.";

constexpr std::string_view kTarSuffix = ".tar";

// Name of the private unpacking directory beside the tar file; mkdtemp
// replaces the X's.
constexpr char kUnpackDirTemplate[] = ".qrw_validate.XXXXXX";

// Removes a directory tree when it goes out of scope; failures are ignored,
// since clean-up must never change a verdict.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { (void)fs::RemoveAll(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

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
  // O_NONBLOCK keeps a FIFO from stalling the open; nothing is read here.
  int fd = open(PathToFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return {FileTypeOther, ErrnoError("open", PathToFile, errno)};
  }
  struct stat st {};
  int status = fstat(fd, &st);
  int statErrno = errno;
  close(fd);
  if (status != 0) {
    return {FileTypeOther, ErrnoError("stat", PathToFile, statErrno)};
  }
  if (S_ISDIR(st.st_mode)) {
    return {FileTypeDirectory, Error()};
  }
  if (filepath::Base(PathToFile).ends_with(kTarSuffix)) {
    return {FileTypeTar, Error()};
  }
  return {FileTypeOther, Errorf("Bag '%s' must be either a tar file or a directory", PathToFile)};
}

bool Validator::unpackAndRead() {
  // A fresh directory of our own beside the tar file: the same file system
  // as the tar file, and nothing of the user's is in it, so removing it
  // afterwards can never take anything the user had.
  const std::string unpackTemplate =
      filepath::Join(filepath::Dir(PathToFile), kUnpackDirTemplate);
  std::string unpackDir = unpackTemplate;
  if (mkdtemp(unpackDir.data()) == nullptr) {
    Error cause = ErrnoError("mkdir", unpackTemplate, errno);
    TarResult = std::make_unique<qrw::TarResult>();
    TarResult->InputFile = PathToFile;
    TarResult->ErrorMessage =
        Sprintf("Could not create destination file '%s' while unpacking tar archive: %v",
                UntarredDir(), cause);
    ErrorMessage = TarResult->ErrorMessage;
    return false;
  }
  // Also removed when the run is interrupted; registered first, so that it
  // stays registered until the removal below is done.
  RemoveOnInterrupt interruptCleanup(unpackDir);
  RemoveOnExit cleanup(unpackDir);

  // Messages name paths as they would be had the bag been unpacked beside
  // the tar file, where the user looks for it; the private directory is gone
  // by the time anyone reads them.
  const std::string privatePrefix = unpackDir + "/";
  std::string userPrefix = filepath::Dir(PathToFile);
  if (!userPrefix.ends_with("/")) {
    userPrefix += "/";
  }
  // The checksum lines, by far the most of a long report, are written
  // with the user's paths as they are made; the rest is rewritten after.
  const bagit::ShownAs shownAs{privatePrefix, userPrefix};
  auto userPaths = [&](std::string& message) {
    ReplaceAll(message, privatePrefix, userPrefix);
  };

  // The MD5 of every payload file is taken from the bytes as they are
  // unpacked, so the manifest check reads no payload file back. The folder
  // is private and only read here, so payload files need not even be
  // written: the known digests stand for them. Strict checking hashes them
  // with every algorithm the bag uses, so it reads them from disk.
  bagit::KnownDigests digests;
  UntarOptions options;
  options.unpackDir = unpackDir;
  options.digests = &digests;
  options.fileRecords = false;
  options.writePayload = Strict;
  TarResult = std::make_unique<qrw::TarResult>(Untar(PathToFile, TarFileName(), options));
  if (!TarResult->ErrorMessage.empty()) {
    ErrorMessage = TarResult->ErrorMessage;
    userPaths(ErrorMessage);
    return false;
  }
  // The bag is read where a folder named like the tar file would be; an
  // archive that put its files elsewhere simply has no bag there.
  BagReadResult = std::make_unique<qrw::BagReadResult>(
      ReadBag(filepath::Join(unpackDir, filepath::Base(UntarredDir())), &digests,
              /*keepChecksumErrors=*/false, &shownAs));
  if (Strict) {
    AddStrictBagProblems(BagReadResult->Path, *BagReadResult);
  }
  userPaths(BagReadResult->ErrorMessage);
  return true;
}

bool Validator::IsValid() {
  if (Result<std::string> domain = InstitutionDomain(); !domain.ok()) {
    ErrorMessage = domain.error().message();
    return false;
  }
  if (LooksLikeMultipart() && !IsValidMultipartName()) {
    ErrorMessage = kMisnamedMultipartMessage;
    return false;
  }
  auto [type, err] = FileType();
  if (err) {
    ErrorMessage = err.message();
    return false;
  }
  if (type == FileTypeTar) {
    if (!unpackAndRead()) {
      return false;
    }
  } else {
    // A directory, read where it is (without a trailing ".tar" in its name).
    BagReadResult = std::make_unique<qrw::BagReadResult>(
        ReadBag(UntarredDir(), nullptr, /*keepChecksumErrors=*/false));
    if (Strict) {
      AddStrictBagProblems(BagReadResult->Path, *BagReadResult);
    }
  }

  if (BagReadResult->ErrorMessage.empty()) {
    return true;
  }
  // The report may run to hundreds of megabytes: it moves here.
  ErrorMessage = std::move(BagReadResult->ErrorMessage);
  if (ErrorMessage.find("Unable to parse a manifest") != std::string::npos) {
    ErrorMessage = kNoManifest;
  } else if (ErrorMessage.find("Payload directory does not exist") != std::string::npos) {
    ErrorMessage = kNoDataDir;
  }
  return false;
}

}  // namespace qrw
