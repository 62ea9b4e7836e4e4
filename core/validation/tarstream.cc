#include "core/validation/tarstream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "bagit/linereader.h"
#include "bagit/manifest.h"
#include "core/validation/hashworkers.h"
#include "core/validation/tarjudge.h"
#include "core/validation/tarnames.h"
#include "core/validation/taropen.h"
#include "platform/filepath.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/progress.h"
#include "platform/strformat.h"
#include "platform/tar/reader.h"

namespace qrw {
namespace {

// Files at least this large are hashed on a worker while the next blocks
// are read; smaller ones here, where handing them over costs more. A worker
// reads such a file from the tar itself where its content lies whole there,
// and the reader seeks over it: the bytes are then copied once, not twice.
constexpr int64_t kHashOnWorkerFrom = 256 * 1024;
// Files at least this large get a worker for each algorithm, so that one
// file's digests run side by side; smaller ones one worker for all, which
// keeps more files in flight.
constexpr int64_t kWorkerPerAlgorithmFrom = 16 << 20;

// The most room reserved for a held file at the size its header claims,
// which a damaged header may overstate; never more than the tar file holds.
constexpr int64_t kTextReserveAtMost = 256 << 20;

constexpr DigestAlgorithm kAllAlgorithms[] = {
    DigestAlgorithm::kMd5,    DigestAlgorithm::kSha1,   DigestAlgorithm::kSha224,
    DigestAlgorithm::kSha256, DigestAlgorithm::kSha384, DigestAlgorithm::kSha512};

std::vector<DigestAlgorithm> AlgorithmsIn(int bits) {
  std::vector<DigestAlgorithm> list;
  for (DigestAlgorithm a : kAllAlgorithms) {
    if ((bits & DigestBit(a)) != 0) list.push_back(a);
  }
  return list;
}

// A file a bag reader reads as text: a ".txt" file at the top of a folder
// of the root (the tag files and manifests of a bag).
bool ReadAsText(const std::string& rel, bool payload) {
  const size_t slash = rel.find('/');
  return !payload && slash != std::string::npos && rel.find('/', slash + 1) == std::string::npos &&
         rel.ends_with(".txt");
}

// The algorithm a manifest at the top of a folder names, if `rel` is one.
std::optional<DigestAlgorithm> ManifestAlgorithm(const std::string& rel) {
  if (!ReadAsText(rel, false)) return std::nullopt;
  const std::string base = filepath::Base(rel);
  if (!(base.starts_with("manifest-") || base.starts_with("tagmanifest-"))) {
    return std::nullopt;
  }
  Result<std::string> name = bagit::parseAlgoName(base);
  DigestAlgorithm algorithm{};
  if (!name.ok() || !DigestAlgorithmNamed(name.value(), &algorithm)) return std::nullopt;
  return algorithm;
}

}  // namespace

std::string CompressionOf(const std::string& path) {
  unsigned char head[6] = {};
  Result<io::File> file = io::File::OpenNonBlocking(path);
  if (!file.ok()) return "";
  const Result<size_t> read = file->ReadAt(head, sizeof head, 0);
  const size_t n = read.ok() ? read.value() : 0;
  if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return "gzip";
  if (n >= 3 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h') return "bzip2";
  if (n >= 6 && head[0] == 0xfd && head[1] == '7' && head[2] == 'z' && head[3] == 'X' &&
      head[4] == 'Z' && head[5] == 0) {
    return "xz";
  }
  return "";
}

namespace {

// The bytes of a file read as text, held while it is hashed, up to the
// first line longer than a bag reader takes: it stops reading there with
// the same error whatever follows, so that a sparse or huge tag file never
// fills memory with what no reader would look at.
struct HeldText {
  std::string* bytes = nullptr;
  size_t lineLength = 0;  // of the last line held, so far
  bool cut = false;

  void Append(const char* data, size_t size) {
    for (size_t at = 0; at < size && !cut;) {
      const void* nl = std::memchr(data + at, '\n', size - at);
      const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data)
                                       : size;
      if (lineLength + (end - at) > bagit::kMaxLineLength) {
        // Held one byte past the longest line, so that it reads as too long.
        const size_t keep = bagit::kMaxLineLength + 1 - lineLength;
        bytes->append(data + at, keep);
        cut = true;
        return;
      }
      bytes->append(data + at, end - at);
      lineLength += end - at;
      if (nl == nullptr) return;
      bytes->push_back('\n');
      lineLength = 0;
      at = end + 1;
    }
  }
};

// One read of the tar: the rules of Untar, into an image.
class Streamer {
 public:
  explicit Streamer(StreamedTar& out) : out_(out), scratch_(new char[HashWorkers::kBufferSize]) {}

  bool open(const std::string& tarFilePath);
  bool run();
  bool secondPass();
  std::unique_ptr<TarImage> TakeImage() { return std::move(image_); }

 private:
  bool entry(const tar::Header& header);
  bool makeParent(const EntryVerdict& verdict);
  bool regular(const tar::Header& header, const EntryVerdict& verdict);
  Error hash(TarImage::FileEntry* file, int64_t dataOffset, int algorithms, HeldText* text);
  bool handOff(TarImage::FileEntry* file, int64_t dataOffset,
               const std::vector<DigestAlgorithm>& list);
  HashWorkers::DoneFunc storeDigests(TarImage::FileEntry* file, std::vector<DigestAlgorithm> some);
  void workerFailed(const Error& err);
  bool checkWorkers();
  std::vector<std::shared_ptr<HashWorkers::Job>> startJobs(TarImage::FileEntry* file,
                                                           std::vector<DigestAlgorithm>* list);
  bool fail(Error failure) {
    out_.Fail(std::move(failure));
    return false;
  }
  bool fail(std::string message) { return fail(Error::New(std::move(message))); }
  bool readFailure(const Error& err);

  StreamedTar& out_;
  std::string tarFilePath_;
  std::string folder_;
  std::unique_ptr<tar::Reader> reader_;
  std::unique_ptr<TarImage> image_;
  std::unique_ptr<TarJudge> judge_;
  uint32_t order_ = 0;
  // The algorithms files are hashed by: at first those the profile and the
  // usual second manifest use, until the payload shows what was named.
  int active_ = DigestBit(DigestAlgorithm::kMd5) | DigestBit(DigestAlgorithm::kSha256);
  int named_ = 0;  // by the manifests seen so far
  bool payloadManifestSeen_ = false;
  bool payloadSeen_ = false;
  std::unique_ptr<char[]> scratch_;
  std::unique_ptr<Digest> engines_[6];  // by DigestAlgorithm, for small files
  std::string emptyHex_[6];             // by DigestAlgorithm, once needed
  const std::string& emptyHex(DigestAlgorithm a) {
    std::string& hex = emptyHex_[static_cast<int>(a)];
    if (hex.empty()) hex = Digest(a).FinishHex();
    return hex;
  }
  std::mutex failedMu_;
  Error workerFailure_;  // the first read a worker could not make
  // Last: its jobs end before what they use goes.
  HashWorkers workers_;
};

bool Streamer::open(const std::string& tarFilePath) {
  tarFilePath_ = tarFilePath;
  OpenedTar opened = OpenTarToUnpack(tarFilePath);
  out_.Result.InputFile = std::move(opened.inputFile);
  folder_ = std::move(opened.folder);
  if (opened.error.failed()) return fail(opened.error);
  reader_ = std::move(opened.reader);
  Result<FileStamp> stamp = StampOf(reader_->fd(), out_.Result.InputFile);
  if (!stamp.ok()) return fail(stamp.error().WithKind(ErrorKind::kUnreadable));
  out_.Stamp = stamp.value();
  judge_ = std::make_unique<TarJudge>(tarFilePath, folder_);
  image_ = std::make_unique<TarImage>(folder_);
  image_->ReadTextsFrom(out_.Result.InputFile);
  return true;
}

bool Streamer::readFailure(const Error& err) {
  if (order_ == 0 && err.kind() != ErrorKind::kUnreadable) {
    if (std::string kind = CompressionOf(tarFilePath_); !kind.empty()) {
      return fail(Sprintf("%s is compressed (%s); qrw_validate reads uncompressed tar files",
                          TarPathLastElement(tarFilePath_), kind));
    }
  }
  return fail(err.Retold(HeaderReadMessage(err)));
}

bool Streamer::run() {
  bool complete = false;
  while (true) {
    if (Interrupted()) {
      fail(InterruptedError());
      break;
    }
    Result<std::optional<tar::Header>> next = reader_->Next();
    if (!next.ok()) {
      readFailure(next.error());
      break;
    }
    if (!next.value()) {
      complete = true;
      break;
    }
    if (!entry(*next.value())) break;
  }
  workers_.Wait();
  if (!checkWorkers()) return false;
  if (complete && !reader_->Closed()) {
    return fail(Sprintf("Tar file %s is truncated: it ends before the blocks that close a tar "
                        "archive.",
                        TarPathLastElement(tarFilePath_)));
  }
  if (!complete) return false;
  image_->Finish();
  return true;
}

bool Streamer::entry(const tar::Header& header) {
  ++order_;
  const EntryVerdict verdict = judge_->Judge(header);
  out_.Result.OutputDir = judge_->OutputDir();
  if (!verdict.problem.empty()) return fail(verdict.problem);
  if (!makeParent(verdict)) return false;
  switch (verdict.kind) {
    case EntryKind::kFile:
      return regular(header, verdict);
    case EntryKind::kFolder:
      return true;
    case EntryKind::kSkipped:
      out_.Result.Warnings.push_back(verdict.warning);
      image_->NoteSkipped(verdict.rel, header.typeflag);
      return true;
  }
  return true;
}

// The entry's parent folder, made in the image as Untar makes it on disk.
bool Streamer::makeParent(const EntryVerdict& verdict) {
  const std::string& rel = verdict.rel;
  const std::string parent =
      rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
  if (Error err = image_->MakeFolders(parent); err.failed()) {
    return fail(MakeFolderMessage(verdict.outputPath, err));
  }
  return true;
}

bool Streamer::regular(const tar::Header& header, const EntryVerdict& verdict) {
  const std::string& rel = verdict.rel;
  const bool payload = verdict.payload;
  if (payload && !payloadSeen_) {
    payloadSeen_ = true;
    // The manifests came first, as they usually do: the payload needs only
    // the algorithms they name, and MD5, which the profile's manifest uses.
    // One named later still gets a second read (secondPass).
    if (payloadManifestSeen_) active_ = named_ | DigestBit(DigestAlgorithm::kMd5);
  }
  Result<TarImage::FileEntry*> file = image_->PutFile(rel, order_, header.size);
  if (!file.ok()) {
    // A payload file that cannot be made is left out; a tag file ends it.
    return payload || fail(CopyFailedMessage(image_->Full(rel), file.error()));
  }
  std::string text;
  // Held only where the tar file cannot give the bytes again.
  const bool asText =
      ReadAsText(rel, payload) && !image_->TextInTar(file.value(), header.data_offset);
  // Held at its size, rather than grown in steps to twice that.
  if (asText) {
    const int64_t most = std::min(kTextReserveAtMost, out_.Stamp ? out_.Stamp->size : 0);
    text.reserve(static_cast<size_t>(std::clamp<int64_t>(header.size - header.holeBytes, 0, most)));
  }
  HeldText held{asText ? &text : nullptr};
  Error err = hash(file.value(), header.data_offset, active_, asText ? &held : nullptr);
  if (asText) image_->HoldText(file.value(), std::move(text), held.cut);
  if (err.failed() && !payload) {
    return fail(err.Retold(CopyFailedMessage(image_->Full(rel), err)));
  }
  if (std::optional<DigestAlgorithm> named = ManifestAlgorithm(rel)) {
    active_ |= DigestBit(*named);
    named_ |= DigestBit(*named);
    payloadManifestSeen_ |= filepath::Base(rel).starts_with("manifest-");
  }
  return !Interrupted() || fail(InterruptedError());
}

// Hashes the current entry by `algorithms`, on a worker for a large file;
// with `text`, also keeps its bytes there. The digests of what could be
// read are kept, as a partly written file would hold those bytes.
Error Streamer::hash(TarImage::FileEntry* file, int64_t dataOffset, int algorithms,
                     HeldText* text) {
  const std::vector<DigestAlgorithm> list = AlgorithmsIn(algorithms);
  if (text == nullptr && file->size >= kHashOnWorkerFrom && dataOffset >= 0 &&
      handOff(file, dataOffset, list)) {
    return {};
  }
  std::vector<std::shared_ptr<HashWorkers::Job>> jobs;
  std::vector<DigestAlgorithm> here = list;  // hashed on this thread
  if (text == nullptr && file->size >= kHashOnWorkerFrom) jobs = startJobs(file, &here);
  // Small files are hashed here by engines kept for the whole read: each
  // starts over after its digest, which spares making one per file.
  std::vector<Digest*> digests;
  for (DigestAlgorithm a : here) {
    std::unique_ptr<Digest>& engine = engines_[static_cast<int>(a)];
    if (!engine) engine = std::make_unique<Digest>(a);
    digests.push_back(engine.get());
  }
  Error err;
  size_t total = 0;
  for (;;) {
    if (Interrupted()) {
      err = InterruptedError();
      break;
    }
    HashWorkers::Buffer block;
    char* buf = scratch_.get();
    if (!jobs.empty()) {
      block = workers_.TakeBuffer();
      buf = block.data.get();
    }
    Result<size_t> n = reader_->Read(buf, HashWorkers::kBufferSize);
    const size_t used = n.ok() ? n.value() : 0;
    if (!n.ok()) err = n.error();
    if (text != nullptr) text->Append(buf, used);
    if (!jobs.empty()) {
      // Every job but the first gets a copy of the block.
      for (size_t j = 1; j < jobs.size(); ++j) {
        HashWorkers::Buffer copy = workers_.TakeBuffer();
        std::memcpy(copy.data.get(), buf, used);
        copy.size = used;
        jobs[j]->Add(std::move(copy));
      }
      block.size = used;
      jobs[0]->Add(std::move(block));
    }
    for (Digest* d : digests) d->Update(buf, used);
    if (used == 0) break;
    total += used;
    progress::CountBytes(static_cast<int64_t>(used));
  }
  for (auto& job : jobs) job->Finish(true);
  for (size_t i = 0; i < here.size(); ++i) {
    // An engine fed nothing is as new: the digest of no bytes is known.
    image_->SetDigest(file, here[i], total == 0 ? emptyHex(here[i]) : digests[i]->FinishHex());
  }
  return err;
}

// What a worker's job runs with its digests of `file` by `some`: stores
// them in the image.
HashWorkers::DoneFunc Streamer::storeDigests(TarImage::FileEntry* file,
                                             std::vector<DigestAlgorithm> some) {
  return [image = image_.get(), file, some = std::move(some)](const std::vector<std::string>& hex) {
    for (size_t i = 0; i < some.size(); ++i) image->SetDigest(file, some[i], hex[i]);
  };
}

// Jobs that hash `file` on workers: for a large file one per algorithm, so
// that they run side by side, for as many algorithms of *list as there are
// workers; else one for all. *list keeps the algorithms left to hash on
// this thread.
std::vector<std::shared_ptr<HashWorkers::Job>> Streamer::startJobs(
    TarImage::FileEntry* file, std::vector<DigestAlgorithm>* list) {
  std::vector<std::shared_ptr<HashWorkers::Job>> jobs;
  auto start = [&](std::vector<DigestAlgorithm> some) {
    std::shared_ptr<HashWorkers::Job> job = workers_.Start(some, storeDigests(file, some));
    if (job) jobs.push_back(std::move(job));
  };
  // The first job starts the workers; a producer may keep as many jobs
  // unfinished as there are workers.
  size_t taken = 0;
  if (file->size < kWorkerPerAlgorithmFrom) {
    start(*list);
    if (!jobs.empty()) list->clear();
    return jobs;
  }
  while (taken < list->size() && (taken == 0 || taken < workers_.Workers())) {
    const size_t before = jobs.size();
    start({(*list)[taken]});
    if (jobs.size() == before) break;
    ++taken;
  }
  list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(taken));
  return jobs;
}

// Has workers read `file` at `dataOffset` in the tar and hash it by `list`:
// one job for all, or for a very large file one job per algorithm, so that
// its digests run side by side. False when no worker could be started.
bool Streamer::handOff(TarImage::FileEntry* file, int64_t dataOffset,
                       const std::vector<DigestAlgorithm>& list) {
  std::vector<std::vector<DigestAlgorithm>> groups;
  if (file->size < kWorkerPerAlgorithmFrom) {
    groups.push_back(list);
  } else {
    for (DigestAlgorithm a : list) groups.push_back({a});
  }
  const HashWorkers::FileRange range{reader_->fd(), dataOffset, file->size, tarFilePath_};
  for (const std::vector<DigestAlgorithm>& some : groups) {
    const bool started = workers_.StartRead(range, some, storeDigests(file, some),
                                            [this](const Error& err) { workerFailed(err); });
    // Workers start with the first job, or never.
    if (!started) return false;
  }
  progress::CountBytes(file->size);
  return true;
}

void Streamer::workerFailed(const Error& err) {
  std::lock_guard<std::mutex> lock(failedMu_);
  if (workerFailure_.ok()) workerFailure_ = err;
}

// After the workers are done: a read one of them could not make fails the
// whole read, before anything found after it, as it came first in the tar.
bool Streamer::checkWorkers() {
  std::lock_guard<std::mutex> lock(failedMu_);
  if (workerFailure_.ok()) return true;
  if (workerFailure_.kind() == ErrorKind::kInterrupted) {
    return fail(workerFailure_);
  }
  return readFailure(workerFailure_);
}

// Hashes, from a new read of the tar, the files that passed before a
// manifest named an algorithm they lack.
bool Streamer::secondPass() {
  std::unordered_map<uint32_t, TarImage::FileEntry*> lacking;
  for (TarImage::FileEntry* file : image_->Files()) {
    if ((file->have & active_) != active_) lacking.emplace(file->order, file);
  }
  if (lacking.empty()) return true;
  Result<std::unique_ptr<tar::Reader>> opened = OpenTarReader(tarFilePath_);
  if (!opened.ok()) return fail(opened.error());
  reader_ = std::move(opened).value();
  for (uint32_t order = 1; !lacking.empty(); ++order) {
    Result<std::optional<tar::Header>> next = reader_->Next();
    if (!next.ok()) return readFailure(next.error());
    if (!next.value()) break;
    auto it = lacking.find(order);
    if (it == lacking.end()) continue;  // the entry of that order made the file
    if (Error err = hash(it->second, next.value()->data_offset, active_ & ~it->second->have,
                         nullptr); err.failed()) {
      workers_.Wait();
      return readFailure(err);
    }
    lacking.erase(it);
  }
  workers_.Wait();
  return checkWorkers();
}

}  // namespace

namespace {

StreamedTar StreamOnce(const std::string& tarFilePath) {
  StreamedTar out;
  Streamer streamer(out);
  const bool opened = streamer.open(tarFilePath);
  const bool read = opened && streamer.run() && streamer.secondPass();
  // A tar written or cut meanwhile says so, whatever the read made of it.
  if (opened) {
    if (std::string changed = TarChangedProblem(out.Result.InputFile, out.Stamp);
        !changed.empty()) {
      out.Fail(Error::New(std::move(changed)));
      return out;
    }
  }
  if (read) out.Image = streamer.TakeImage();
  return out;
}

}  // namespace

StreamedTar StreamTar(const std::string& tarFilePath) {
  StreamedTar out = StreamOnce(tarFilePath);
  // Opened again for the texts read from it once the read is done (so that
  // one descriptor is on it at a time), and here, before the workers start.
  if (out.Image) out.Image->OpenTextSource();
  return out;
}

std::string TarChangedProblem(const std::string& inputFile,
                              const std::optional<FileStamp>& stamp) {
  if (!stamp) return "";
  Result<FileStamp> now = StampOf(inputFile);
  if (now.ok() && now.value().SameAs(*stamp)) return "";
  return Sprintf("%s: the tar file changed while it was being checked; check it again once it "
                 "is complete.",
                 filepath::Base(inputFile));
}

}  // namespace qrw
