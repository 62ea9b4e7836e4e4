// Untar, saveFile and buildFile: unpacking a tarred bag.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/bagname.h"
#include "core/tarresult.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "platform/tar/reader.h"
#include "platform/uuid.h"

namespace qrw {
namespace {

// A file created for writing with permission bits 0644 (less the umask),
// closed by the destructor if Close was not called.
class OutputFile : public io::Writer {
 public:
  static Result<std::unique_ptr<OutputFile>> Create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoError("open", path, errno);
    return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
  }
  ~OutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Error Write(const void* buf, size_t size) override {
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", path_, errno);
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError("close", path_, errno);
    return {};
  }

 private:
  OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Whether the relative name stays inside the folder it is joined to at
// every step: no ".." element climbs above the folder, even on the way to a
// place inside it. An absolute name counts as relative to the folder.
bool StaysInside(std::string_view name) {
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view elem = name.substr(start, end - start);
    if (elem == "..") {
      if (--depth < 0) return false;
    } else if (!elem.empty() && elem != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// The name the archive's top folder must have: the last "/"-separated
// element of the tar path (backslashes read as "/"), without ".tar".
std::string TarPathLastElement(const std::string& tarFilePath) {
  std::string path = tarFilePath;
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TrimTarSuffix(const std::string& name) {
  constexpr std::string_view kTar = ".tar";
  if (name.size() >= kTar.size() && name.compare(name.size() - kTar.size(), kTar.size(), kTar) == 0) {
    return name.substr(0, name.size() - kTar.size());
  }
  return name;
}

// Whether `path` names the very file `archive` describes (the same inode,
// whatever link or name leads there).
bool IsSameFile(const std::string& path, const struct stat& archive) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == archive.st_dev &&
         st.st_ino == archive.st_ino;
}

// `text` without the first occurrence of `part`.
std::string RemoveFirst(std::string text, const std::string& part) {
  size_t pos = text.find(part);
  if (pos != std::string::npos) text.erase(pos, part.size());
  return text;
}

}  // namespace

Error saveFile(const std::string& destination, io::Reader& content) {
  Result<std::unique_ptr<OutputFile>> out = OutputFile::Create(destination);
  if (!out.ok()) return out.error();
  Result<int64_t> copied = io::Copy(*out.value(), content);
  Error closed = out.value()->Close();
  if (!copied.ok()) return copied.error();
  return closed;
}

std::shared_ptr<File> buildFile(io::Reader& content, const std::string& tarDirectory,
                                const std::string& fileName, int64_t size,
                                const Timestamp& modTime, bool buildIngestData) {
  auto file = std::make_shared<File>();
  file->ExistingFile = false;
  file->NeedsSave = true;
  size_t data = fileName.find("/data/");
  file->Path = fileName.substr(data == std::string::npos ? 0 : data + 1);

  Result<std::string> absPath = filepath::Abs(filepath::Join(tarDirectory, fileName));
  if (!absPath.ok()) {
    file->ErrorMessage = Sprintf("Path error: %v", absPath.error());
    return file;
  }
  if (!StaysInside(fileName)) {
    file->ErrorMessage = Sprintf("Path error: '%s' leads outside '%s'", fileName, tarDirectory);
    return file;
  }

  file->Uuid = NewUuidV4();
  file->UuidGenerated = Timestamp::Now();
  file->Size = size;
  file->Modified = modTime;

  Result<std::unique_ptr<OutputFile>> out = OutputFile::Create(absPath.value());
  if (!out.ok()) {
    file->ErrorMessage = Sprintf("Error opening writing to %s: %v", absPath.value(), out.error());
    return file;
  }

  // One pass over the content feeds the file and, with ingest data, both
  // digests from the same bytes.
  Digest md5(DigestAlgorithm::kMd5);
  Digest sha256(DigestAlgorithm::kSha256);
  std::vector<io::Writer*> sinks = {out.value().get()};
  if (buildIngestData) {
    sinks.push_back(&md5);
    sinks.push_back(&sha256);
  }
  io::MultiWriter writer(sinks);
  int64_t copied = 0;
  Result<int64_t> result = io::Copy(writer, content, &copied);
  Error closed = out.value()->Close();

  // A digest of part of a file must never pass for the file's own, so a
  // failed or short copy leaves the digests empty and says what went wrong.
  if (!result.ok()) {
    file->ErrorMessage = Sprintf("Error copying file from tar archive to '%s': %v",
                                 absPath.value(), result.error());
    return file;
  }
  if (copied != size) {
    file->ErrorMessage =
        Sprintf("Error copying file from tar archive to '%s': copied %d of %d bytes",
                absPath.value(), copied, size);
    return file;
  }
  if (closed) {
    file->ErrorMessage = Sprintf("Error copying file from tar archive to '%s': %v",
                                 absPath.value(), closed);
    return file;
  }
  if (buildIngestData) {
    file->Md5 = md5.FinishHex();
    file->Sha256 = sha256.FinishHex();
    file->Sha256Generated = Timestamp::Now();
    file->MimeType = "mime type disabled";
  }
  return file;
}

TarResult Untar(const std::string& tarFilePath, const std::string& bagName, bool buildIngestData,
                const std::string& unpackDir) {
  TarResult result;
  Result<std::string> absTar = filepath::Abs(tarFilePath);
  if (!absTar.ok()) {
    result.ErrorMessage = Sprintf(
        "Before untarring, could not determine absolute path to downloaded file: %v",
        absTar.error());
    return result;
  }
  result.InputFile = absTar.value();

  std::string folder = filepath::Dir(absTar.value());
  if (!unpackDir.empty()) {
    Result<std::string> absDir = filepath::Abs(unpackDir);
    if (!absDir.ok()) {
      result.ErrorMessage = Sprintf(
          "Before untarring, could not determine absolute path to the unpacking folder: %v",
          absDir.error());
      return result;
    }
    folder = absDir.value();
  }

  if (Result<std::string> institution = GetInstitutionFromBagName(filepath::Base(absTar.value()));
      !institution.ok()) {
    result.ErrorMessage = institution.error().message();
    return result;
  }

  Result<std::unique_ptr<tar::Reader>> opened = tar::Reader::Open(tarFilePath);
  if (!opened.ok()) {
    result.ErrorMessage =
        Sprintf("Could not open file %s for untarring: %v", tarFilePath, opened.error());
    return result;
  }
  tar::Reader& reader = *opened.value();
  // An entry written over the tar file itself would destroy the archive
  // while it is being read; such an entry is refused below.
  struct stat archive {};
  const bool archiveKnown = ::stat(absTar.value().c_str(), &archive) == 0;

  const Result<std::string> cleanBagName = CleanBagName(bagName);
  bool topFolderChecked = false;
  while (true) {
    Result<std::optional<tar::Header>> next = reader.Next();
    if (!next.ok()) {
      result.ErrorMessage = Sprintf(
          "Error reading tar file header: %v. Either this is not a tar file, or the file is "
          "corrupt.",
          next.error());
      return result;
    }
    if (!next.value()) break;
    const tar::Header& header = *next.value();

    // The first directory entry names the top folder, which must be named
    // like the tar file.
    if (header.typeflag == tar::kTypeDirectory && !topFolderChecked) {
      topFolderChecked = true;
      std::string actual = RemoveFirst(header.name, "/");
      std::string tarName = TarPathLastElement(tarFilePath);
      std::string expected = TrimTarSuffix(tarName);
      if (actual != expected) {
        result.ErrorMessage = Sprintf(
            "Bag '%s' should untar to a folder named '%s', but it untars to '%s'. Please "
            "repackage this bag and try again.",
            tarName, expected, actual);
        return result;
      }
    }

    const std::string outputPath = filepath::Join(folder, header.name);
    if (!StaysInside(header.name) || !filepath::IsWithin(folder, outputPath)) {
      result.ErrorMessage = Sprintf(
          "Tar entry '%s' leads outside the folder the bag unpacks into and was not unpacked. "
          "Please repackage this bag and try again.",
          header.name);
      return result;
    }

    if (result.OutputDir.empty()) {
      std::string_view name = header.name;
      result.OutputDir = filepath::Join(folder, name.substr(0, name.find('/')));
    }

    // Every entry gets its parent folder; a directory entry only that, so
    // an empty directory of the archive is not reproduced.
    const std::string parent = outputPath == folder ? folder : filepath::Dir(outputPath);
    if (Error err = fs::MkdirAll(parent, 0755)) {
      result.ErrorMessage = Sprintf(
          "Could not create destination file '%s' while unpacking tar archive: %v", outputPath,
          err);
      return result;
    }

    switch (header.typeflag) {
      case tar::kTypeRegular: {
        if (archiveKnown && IsSameFile(outputPath, archive)) {
          result.ErrorMessage = Sprintf(
              "Tar entry '%s' would overwrite the tar file itself and was not unpacked. Please "
              "repackage this bag and try again.",
              header.name);
          return result;
        }
        if (header.name.find("/data/") != std::string::npos) {
          std::shared_ptr<File> file = buildFile(
              reader, folder, header.name, header.size,
              Timestamp::FromUnixLocal(header.mtime_seconds, header.mtime_nanos), buildIngestData);
          file->Identifier =
              Sprintf("%s/%s", cleanBagName.ok() ? cleanBagName.value() : "", file->Path);
          file->IdentifierAssigned = Timestamp::NowLocal();
          result.Files.push_back(std::move(file));
        } else if (Error err = saveFile(outputPath, reader)) {
          result.ErrorMessage =
              Sprintf("Error copying file from tar archive to '%s': %v", outputPath, err);
          return result;
        }
        result.FilesUnpacked.push_back(RemoveFirst(outputPath, result.OutputDir + "/"));
        break;
      }
      case tar::kTypeDirectory:
        break;
      default:
        result.Warnings.push_back(
            Sprintf("Ignoring item %s of type %c because it's neither a file nor a directory",
                    header.name, header.typeflag));
        break;
    }
  }
  std::sort(result.FilesUnpacked.begin(), result.FilesUnpacked.end());
  return result;
}

}  // namespace qrw
