// Untar, saveFile and buildFile: unpacking a tarred bag.
#include "core/validation/untar.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>

#include "core/validation/bagname.h"
#include "core/validation/hashworkers.h"
#include "core/validation/tarjudge.h"
#include "core/validation/tarnames.h"
#include "core/validation/taropen.h"
#include "core/validation/tarresult.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/progress.h"
#include "platform/strformat.h"
#include "platform/tar/reader.h"
#include "platform/uuid.h"

namespace qrw {
namespace {

// Payload files at least this large are hashed on a worker while the next
// blocks are read and written; smaller ones here, where handing them over
// would cost more than hashing them.
constexpr int64_t kHashOnWorkerFrom = 256 * 1024;

// Permission bits of the files unpacked (less the umask).
constexpr mode_t kFileMode = 0644;

// Opens `path` as a new file for writing; when something already stands
// there it is truncated instead, unless it is the archive being read
// (`archive`, when known), which sets *isArchive and fails. A new file needs
// one system call, with no look at the path before.
Result<io::File> OpenOutput(const std::string& path, const fs::FileInfo* archive,
                            bool* isArchive) {
  Result<io::File> created = io::File::CreateNew(path, kFileMode);
  if (created.ok() || created.error().errnum() != EEXIST) return created;
  if (archive != nullptr) {
    Result<fs::FileInfo> there = fs::Stat(path);
    if (there.ok() && there->is_same_file(*archive)) {
      *isArchive = true;
      return Error::New("the tar file itself");
    }
  }
  return io::File::Create(path, kFileMode);
}

// Where the bytes of one entry go: its file, and digests fed on this
// thread, or a job that feeds them on a worker.
struct ContentSink {
  io::Writer* file = nullptr;
  std::vector<Digest*> digests = {};
  HashWorkers* workers = nullptr;
  HashWorkers::Job* job = nullptr;
};

// Copies the rest of the current entry into the sink, block by block, and
// stops with InterruptedError at an interrupt. *copied counts the bytes
// written.
Error CopyContent(io::Reader& content, const ContentSink& sink, char* scratch,
                  int64_t* copied) {
  *copied = 0;
  for (;;) {
    if (Interrupted()) return InterruptedError();
    HashWorkers::Buffer block;
    char* buf = scratch;
    if (sink.job != nullptr) {
      block = sink.workers->TakeBuffer();
      buf = block.data.get();
    }
    Result<size_t> n = content.Read(buf, HashWorkers::kBufferSize);
    Error err = n.ok() ? Error() : n.error();
    if (err.ok() && n.value() > 0 && sink.file != nullptr) err = sink.file->Write(buf, n.value());
    const size_t used = err.ok() && n.ok() ? n.value() : 0;
    if (sink.job != nullptr) {
      block.size = used;
      sink.job->Add(std::move(block));  // the block goes back to the pool
    } else {
      for (Digest* d : sink.digests) d->Update(buf, used);
    }
    if (err.failed()) return err;
    if (used == 0) return {};
    *copied += static_cast<int64_t>(used);
    progress::CountBytes(static_cast<int64_t>(used));
  }
}

// Digests of one payload file and the File record they go to.
struct PayloadDigests {
  bool md5 = false;
  bool sha256 = false;
  std::shared_ptr<File> record;  // filled with ingest data

  std::vector<DigestAlgorithm> algorithms() const {
    std::vector<DigestAlgorithm> a;
    if (md5) a.push_back(DigestAlgorithm::kMd5);
    if (sha256) a.push_back(DigestAlgorithm::kSha256);
    return a;
  }
  // Stores the finished digests, in the order of algorithms().
  void store(const std::vector<std::string>& hex) const {
    if (record && sha256) {
      record->Md5 = hex[0];
      record->Sha256 = hex[1];
      record->Sha256Generated = Timestamp::Now();
      record->MimeType = "mime type disabled";
    }
  }
};

// The record of a payload file before it is written: Path from the first
// "/data/" on, a fresh UUID, Size and Modified.
std::shared_ptr<File> NewFileRecord(const std::string& fileName, int64_t size,
                                    const Timestamp& modTime) {
  auto file = std::make_shared<File>();
  file->ExistingFile = false;
  file->NeedsSave = true;
  size_t data = fileName.find("/data/");
  file->Path = fileName.substr(data == std::string::npos ? 0 : data + 1);
  file->Uuid = NewUuidV4();
  file->UuidGenerated = Timestamp::Now();
  file->Size = size;
  file->Modified = modTime;
  return file;
}

// Writes the current entry into `out` and hashes it as `digests` asks: on
// a worker for a large file, here for a small one. Returns the failure text
// for the record ("" on success); the digests are stored only for a file
// copied whole.
std::string WritePayload(io::Reader& content, io::File& out, const std::string& path,
                         int64_t size, const PayloadDigests& digests, HashWorkers* workers,
                         char* scratch) {
  ContentSink sink;
  sink.file = &out;
  std::vector<std::unique_ptr<Digest>> inlineDigests;
  std::shared_ptr<HashWorkers::Job> job;
  std::vector<DigestAlgorithm> algorithms = digests.algorithms();
  if (!algorithms.empty() && workers != nullptr && size >= kHashOnWorkerFrom) {
    job = workers->Start(algorithms, [digests](const std::vector<std::string>& hex) {
      digests.store(hex);
    });
  }
  if (job) {
    sink.workers = workers;
    sink.job = job.get();
  } else {
    for (DigestAlgorithm a : algorithms) {
      inlineDigests.push_back(std::make_unique<Digest>(a));
      sink.digests.push_back(inlineDigests.back().get());
    }
  }
  int64_t copied = 0;
  Error copyError = CopyContent(content, sink, scratch, &copied);
  Error closed = out.Close();
  // A digest of part of a file must never pass for the file's own, so a
  // failed or short copy leaves the digests out and says what went wrong.
  std::string failure;
  if (copyError.failed() || closed.failed()) {
    failure = CopyFailedMessage(path, copyError.failed() ? copyError : closed);
  } else if (copied != size) {
    failure = Sprintf("Error copying file from tar archive to '%s': copied %d of %d bytes", path,
                      copied, size);
  }
  if (job) {
    job->Finish(failure.empty());
  } else if (failure.empty() && !algorithms.empty()) {
    std::vector<std::string> hex;
    for (auto& d : inlineDigests) hex.push_back(d->FinishHex());
    digests.store(hex);
  }
  return failure;
}

// One unpacking: the steps of Untar over the entries of one archive.
class Unpacker {
 public:
  Unpacker(TarResult& result, bool buildIngestData)
      : result_(result),
        buildIngestData_(buildIngestData),
        scratch_(new char[HashWorkers::kBufferSize]) {}

  // Paths, the bag name and the archive; false with ErrorMessage set.
  bool open(const std::string& tarFilePath, const std::string& unpackDir);
  // Every entry, then the workers' last digests.
  void run(const std::string& bagName);

 private:
  bool unpackEntry(const tar::Header& header);
  bool placeEntry(const EntryVerdict& verdict);
  bool unpackRegular(const tar::Header& header, const std::string& outputPath, bool payload);
  void unpackPayload(const tar::Header& header, const std::string& outputPath, io::File& out);
  std::shared_ptr<File> newRecord(const tar::Header& header);
  bool fail(std::string message) {
    result_.ErrorMessage = std::move(message);
    return false;
  }

  TarResult& result_;
  const bool buildIngestData_;
  std::string tarFilePath_;
  std::string folder_;
  std::unique_ptr<tar::Reader> reader_;
  std::unique_ptr<TarJudge> judge_;
  fs::FileInfo archive_;
  bool archiveKnown_ = false;
  std::string cleanBagName_;
  // The folders made for entries, each the parent of an entry.
  std::set<std::string> madeFolders_;
  std::unique_ptr<char[]> scratch_;
  HashWorkers workers_;
};

bool Unpacker::open(const std::string& tarFilePath, const std::string& unpackDir) {
  tarFilePath_ = tarFilePath;
  OpenedTar opened = OpenTarToUnpack(tarFilePath, unpackDir);
  result_.InputFile = opened.inputFile;
  folder_ = std::move(opened.folder);
  if (opened.error.failed()) return fail(opened.error.message());
  reader_ = std::move(opened.reader);
  judge_ = std::make_unique<TarJudge>(tarFilePath, folder_);
  // An entry written over the tar file itself would destroy the archive
  // while it is being read; such an entry is refused.
  Result<fs::FileInfo> archive = fs::Stat(opened.inputFile);
  archiveKnown_ = archive.ok();
  if (archiveKnown_) archive_ = std::move(archive).value();
  return true;
}

void Unpacker::run(const std::string& bagName) {
  const Result<std::string> clean = CleanBagName(bagName);
  cleanBagName_ = clean.ok() ? clean.value() : "";
  bool complete = false;
  while (true) {
    if (Interrupted()) {
      fail(InterruptedError().message());
      break;
    }
    Result<std::optional<tar::Header>> next = reader_->Next();
    if (!next.ok()) {
      fail(HeaderReadMessage(next.error()));
      break;
    }
    if (!next.value()) {
      complete = true;
      break;
    }
    if (!unpackEntry(*next.value())) break;
  }
  workers_.Wait();
  if (complete) std::sort(result_.FilesUnpacked.begin(), result_.FilesUnpacked.end());
}

bool Unpacker::unpackEntry(const tar::Header& header) {
  const EntryVerdict verdict = judge_->Judge(header);
  result_.OutputDir = judge_->OutputDir();
  if (!verdict.problem.empty()) return fail(verdict.problem);
  if (!placeEntry(verdict)) return false;
  switch (verdict.kind) {
    case EntryKind::kFile:
      // A sparse file is never written: its holes would take their room
      // on disk.
      if (verdict.sparse) {
        result_.Warnings.push_back(IgnoredEntryMessage(header.name, tar::kTypeSparse));
        return true;
      }
      return unpackRegular(header, verdict.outputPath, verdict.payload);
    case EntryKind::kFolder:
      return true;
    case EntryKind::kSkipped:
      result_.Warnings.push_back(verdict.warning);
      return true;
  }
  return true;
}

// The entry's parent folder made. Every entry gets its parent folder; a
// directory entry only that, so an empty directory of the archive is not
// reproduced.
bool Unpacker::placeEntry(const EntryVerdict& verdict) {
  const std::string& outputPath = verdict.outputPath;
  std::string parent = outputPath == folder_ ? folder_ : filepath::Dir(outputPath);
  if (madeFolders_.count(parent) > 0) return true;
  if (Error err = fs::MkdirAll(parent, 0755); err.failed()) {
    return fail(MakeFolderMessage(outputPath, err));
  }
  madeFolders_.insert(parent);
  return true;
}

// Writes a regular entry to its output path: a payload file that cannot be
// written is recorded so, a tag file that cannot be written ends unpacking.
bool Unpacker::unpackRegular(const tar::Header& header, const std::string& outputPath,
                             bool payload) {
  bool isArchive = false;
  Result<io::File> out = OpenOutput(outputPath, archiveKnown_ ? &archive_ : nullptr, &isArchive);
  if (isArchive) {
    return fail(Sprintf(
        "Tar entry '%s' would overwrite the tar file itself and was not unpacked. Please "
        "repackage this bag and try again.",
        header.name));
  }
  if (payload) {
    if (out.ok()) {
      unpackPayload(header, outputPath, out.value());
    } else {
      std::shared_ptr<File> file = newRecord(header);
      file->ErrorMessage = Sprintf("Error opening writing to %s: %v", outputPath, out.error());
    }
  } else {
    Error err = out.ok() ? Error() : out.error();
    int64_t copied = 0;
    if (err.ok()) err = CopyContent(*reader_, ContentSink{&out.value()}, scratch_.get(), &copied);
    if (err.ok() && out.ok()) err = out.value().Close();
    if (err.failed()) {
      return fail(CopyFailedMessage(outputPath, err));
    }
  }
  result_.FilesUnpacked.push_back(RemoveFirst(outputPath, result_.OutputDir + "/"));
  return !Interrupted() || fail(InterruptedError().message());
}

// The record of a payload entry with its repository identifier, appended
// to Files in archive order.
std::shared_ptr<File> Unpacker::newRecord(const tar::Header& header) {
  std::shared_ptr<File> file =
      NewFileRecord(header.name, header.size,
                    Timestamp::FromUnixLocal(header.mtime_seconds, header.mtime_nanos));
  file->Identifier = Sprintf("%s/%s", cleanBagName_, file->Path);
  file->IdentifierAssigned = Timestamp::NowLocal();
  result_.Files.push_back(file);
  return file;
}

// A payload file written to `out`: its record, with ingest data its
// digests.
void Unpacker::unpackPayload(const tar::Header& header, const std::string& outputPath,
                             io::File& out) {
  PayloadDigests digests;
  digests.md5 = digests.sha256 = buildIngestData_;
  digests.record = newRecord(header);
  std::string failure =
      WritePayload(*reader_, out, outputPath, header.size, digests, &workers_, scratch_.get());
  if (!failure.empty()) digests.record->ErrorMessage = std::move(failure);
}

}  // namespace

Error saveFile(const std::string& destination, io::Reader& content) {
  Result<io::File> out = io::File::Create(destination, kFileMode);
  if (!out.ok()) return out.error();
  std::unique_ptr<char[]> scratch(new char[HashWorkers::kBufferSize]);
  int64_t copied = 0;
  Error err = CopyContent(content, ContentSink{&out.value()}, scratch.get(), &copied);
  Error closed = out.value().Close();
  return err.failed() ? err : closed;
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
  file = NewFileRecord(fileName, size, modTime);
  Result<io::File> out = io::File::Create(absPath.value(), kFileMode);
  if (!out.ok()) {
    file->ErrorMessage = Sprintf("Error opening writing to %s: %v", absPath.value(), out.error());
    return file;
  }
  PayloadDigests digests;
  digests.md5 = digests.sha256 = buildIngestData;
  digests.record = file;
  std::unique_ptr<char[]> scratch(new char[HashWorkers::kBufferSize]);
  file->ErrorMessage =
      WritePayload(content, out.value(), absPath.value(), size, digests, nullptr,
                   scratch.get());
  return file;
}

TarResult Untar(const std::string& tarFilePath, const std::string& bagName, bool buildIngestData,
                const std::string& unpackDir) {
  TarResult result;
  Unpacker unpacker(result, buildIngestData);
  if (unpacker.open(tarFilePath, unpackDir)) {
    unpacker.run(bagName);
  }
  return result;
}

}  // namespace qrw
