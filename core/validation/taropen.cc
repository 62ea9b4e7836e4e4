/*
 * Prepares a tar file for reading in fixed steps, each returning early with its error, so what
 * earlier steps filled in stays set. The archive is opened last, by the function that also serves
 * a second read.
 */
#include "core/validation/taropen.h"

#include <utility>

#include "core/validation/bagname.h"
#include "platform/filepath.h"
#include "platform/strformat.h"

namespace qrw {

namespace {

// `path` made absolute, or Untar's error for `what` it was to be.
Result<std::string> AbsBeforeUntarring(const std::string& path, const char* what) {
  Result<std::string> absolute = filepath::Abs(path);
  if (!absolute.ok()) {
    return Error::New(Sprintf("Before untarring, could not determine absolute path to %s: %v",
                              what, absolute.error()));
  }
  return absolute;
}

}  // namespace

OpenedTar OpenTarToUnpack(const std::string& tarFilePath, const std::string& unpackDir) {
  OpenedTar opened;
  Result<std::string> absTar = AbsBeforeUntarring(tarFilePath, "downloaded file");
  if (!absTar.ok()) {
    opened.error = absTar.error();
    return opened;
  }
  opened.inputFile = absTar.value();
  // The default, replaced below when unpackDir is given: "/bags/miami.x.tar" gives "/bags".
  opened.folder = filepath::Dir(absTar.value());
  if (!unpackDir.empty()) {
    Result<std::string> absDir = AbsBeforeUntarring(unpackDir, "the unpacking folder");
    if (!absDir.ok()) {
      opened.error = absDir.error();
      return opened;
    }
    opened.folder = absDir.value();
  }
  // Needs only the file name, so a badly named tar is refused before it is opened. The error is
  // rebuilt from its message alone, without its kind.
  if (Result<std::string> institution = GetInstitutionFromBagName(filepath::Base(absTar.value()));
      !institution.ok()) {
    opened.error = Error::New(institution.error().message());
    return opened;
  }
  // Takes the path as the caller gave it, so an open error shows that form, not the absolute one.
  Result<std::unique_ptr<tar::Reader>> reader = OpenTarReader(tarFilePath);
  if (!reader.ok()) {
    opened.error = reader.error();
    return opened;
  }
  opened.reader = std::move(reader).value();
  return opened;
}

Result<std::unique_ptr<tar::Reader>> OpenTarReader(const std::string& tarFilePath) {
  Result<std::unique_ptr<tar::Reader>> reader = tar::Reader::Open(tarFilePath);
  if (!reader.ok()) {
    // Passes the cause's kind on, so callers can still tell failures apart once the message is
    // reworded.
    return Error::New(reader.error().kind(), Sprintf("Could not open file %s for untarring: %v",
                                                     tarFilePath, reader.error()));
  }
  return reader;
}

}  // namespace qrw
