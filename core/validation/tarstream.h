// Reading a tarred bag in one pass, writing nothing: the entries go through
// the rules by which Untar (tarresult.h) unpacks them, into a TarImage of
// the folder they would make, and every regular file is hashed as it
// passes. The bag is then read from the image (bagreadresult.h) exactly as
// it would be from the unpacked folder.
//
//   StreamedTar tar = StreamTar("/bags/miami.my_archive.tar");
//   if (tar.Result.ErrorMessage.empty()) { ReadBag(bagDir, *tar.Image); }
//
// Each file is hashed on worker threads for large files, all its digests in
// one read: by MD5 and SHA-256 until the first payload file, and from there
// on, when a payload manifest came before it (the usual order), by MD5 and
// the algorithms the manifests so far name alone; besides, by any algorithm
// that a manifest at the top of a folder names, from the manifest's entry
// on. Files that passed before that are hashed by a second read of the tar,
// for those algorithms alone.
//
// The entries are judged as Untar judges them (tarjudge.h). Unlike Untar, a
// sparse entry that is a regular file to its own header (type 0 with a pax
// GNU.sparse map) is taken as its expanded bytes: nothing is written, so it
// costs no disk, and the judge bounds the zeros of its holes. Skipped
// entries are noted in the image, for the hints of a bag that lists them.
//
// The tar file is stamped when opened (size, times, inode), and again at
// the end of the read: a file changed or cut meanwhile fails with the
// message of TarChangedProblem, whatever the read made of it.
#ifndef QRW_CORE_VALIDATION_TARSTREAM_H_
#define QRW_CORE_VALIDATION_TARSTREAM_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/validation/tarimage.h"
#include "core/validation/tarresult.h"
#include "platform/error.h"
#include "platform/filestamp.h"

namespace qrw {

// The compression that a file's first bytes show ("gzip", "bzip2", "xz"),
// or "" (also when the file cannot be read).
std::string CompressionOf(const std::string& path);

struct StreamedTar {
  // InputFile, OutputDir, Warnings and ErrorMessage as Untar sets them,
  // with the tar file's folder as the unpacking folder. FilesUnpacked and
  // Files stay empty.
  qrw::TarResult Result;
  // The folder the tar would unpack into; set when ErrorMessage is empty.
  std::unique_ptr<TarImage> Image;
  // The failure, as learnt; its message is Result.ErrorMessage. Of kind
  // kUnreadable when it was one of opening or reading the file, so that the
  // bag could not be checked at all, and kInterrupted when the user
  // interrupted the read; a bag found wanting is of kind kOther. Set with
  // Fail.
  Error Failure;
  // The tar file's stamp when it was opened.
  std::optional<FileStamp> Stamp;

  // Records `failure` (a failed Error) and its text in Result.ErrorMessage,
  // so that the two always agree.
  void Fail(Error failure) {
    Result.ErrorMessage = failure.message();
    Failure = std::move(failure);
  }
};

// Reads the tar file `tarFilePath`. Besides Untar's messages, ErrorMessage may be
//   "<name> is compressed (<gzip|bzip2|xz>); qrw_validate reads uncompressed tar files"
//   "Tar file <name> is truncated: it ends before the blocks that close a tar archive."
//   the judge's refusal of an entry (tarjudge.h)
//   TarChangedProblem's message
StreamedTar StreamTar(const std::string& tarFilePath);

// When the tar file at `inputFile` (a Result.InputFile) no longer stamps
// as `stamp` (a StreamedTar's Stamp), or cannot be stamped, "<name>: the tar file changed while it was being
// checked; check it again once it is complete."; else "". For the caller
// to ask once more just before it gives its verdict.
std::string TarChangedProblem(const std::string& inputFile,
                              const std::optional<FileStamp>& stamp);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_TARSTREAM_H_
