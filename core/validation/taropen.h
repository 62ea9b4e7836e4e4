// The start that unpacking a tarred bag (Untar, untar.h) and the one-pass
// read (tarstream.h) share: the tar file's absolute path, the folder it
// unpacks into, its name's institution ID, and the archive opened.
//
//   OpenedTar opened = OpenTarToUnpack("/bags/miami.my_archive.tar");
//   if (opened.error) { ...opened.error.message()... }
//   opened.reader->Next();  // the first entry
#ifndef QRW_CORE_VALIDATION_TAROPEN_H_
#define QRW_CORE_VALIDATION_TAROPEN_H_

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/tar/reader.h"

namespace qrw {

struct OpenedTar {
  // The tar file's absolute, cleaned path; empty only when it could not be
  // made absolute.
  std::string inputFile;
  // The unpacking folder: `unpackDir` made absolute, or the tar file's own
  // folder; set once known.
  std::string folder;
  // The archive, before its first entry; set when `error` is none.
  std::unique_ptr<tar::Reader> reader;
  // The first step that failed, with the message Untar reports for it:
  //   "Before untarring, could not determine absolute path to downloaded file: <cause>"
  //   "Before untarring, could not determine absolute path to the unpacking folder: <cause>"
  //   the bag name's own error (bagname.h), as GetInstitutionFromBagName gives it
  //   "Could not open file <path> for untarring: <cause>", of the open's kind
  // The others are of kind kOther.
  Error error;
};

// Takes those steps in that order, stopping at the first that fails.
OpenedTar OpenTarToUnpack(const std::string& tarFilePath, const std::string& unpackDir = "");

// The last step alone, for a second read of the same archive: the archive
// before its first entry, or the open's error as OpenedTar gives it.
Result<std::unique_ptr<tar::Reader>> OpenTarReader(const std::string& tarFilePath);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_TAROPEN_H_
