#include "core/validation/tarstream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "bagit/manifest.h"
#include "core/validation/hashworkers.h"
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
// which a damaged header may overstate.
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

// The compression a file's first bytes show, or "".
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

// Whether the file ends in a block of zeros, as every complete tar archive
// does (its end-of-archive blocks, then zero padding); an archive cut at a
// block boundary reads as complete, but ends in a header or data block.
// A file that cannot be examined is not called truncated: the read itself
// has already said what it could.
bool EndsInZeroBlock(const std::string& path) {
  Result<io::File> file = io::File::OpenNonBlocking(path);
  if (!file.ok()) return true;
  const Result<int64_t> size = file->Size();
  if (!size.ok() || size.value() == 0) return true;
  char block[512];
  constexpr int64_t kBlock = sizeof block;
  if (size.value() < kBlock) return false;  // shorter than one block: never a whole archive
  const Result<size_t> read = file->ReadAt(block, sizeof block, size.value() - kBlock);
  return read.ok() && read.value() == sizeof block &&
         std::all_of(block, block + sizeof block, [](char c) { return c == 0; });
}

// Whether an entry is a regular file to the unpacking rules.
bool IsRegular(const tar::Header& header) {
  return header.typeflag == tar::kTypeRegular ||
         (header.typeflag == tar::kTypeSparse && header.paxSparse);
}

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
  bool place(const tar::Header& header, std::string* rel);
  bool regular(const tar::Header& header, const std::string& rel);
  Error hash(TarImage::FileEntry* file, int64_t dataOffset, int algorithms, std::string* text);
  bool handOff(TarImage::FileEntry* file, int64_t dataOffset,
               const std::vector<DigestAlgorithm>& list);
  HashWorkers::DoneFunc storeDigests(TarImage::FileEntry* file, std::vector<DigestAlgorithm> some);
  void workerFailed(const Error& err);
  bool checkWorkers();
  std::vector<std::shared_ptr<HashWorkers::Job>> startJobs(TarImage::FileEntry* file,
                                                           std::vector<DigestAlgorithm>* list);
  void skipped(const tar::Header& header, const std::string& rel);
  bool fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
    out_.Result.ErrorMessage = std::move(message);
    out_.FailureKind = kind;
    return false;
  }
  bool readFailure(const Error& err);

  StreamedTar& out_;
  std::string tarFilePath_;
  std::string folder_;
  std::unique_ptr<tar::Reader> reader_;
  std::unique_ptr<TarImage> image_;
  bool topFolderChecked_ = false;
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
  if (opened.error) return fail(opened.error.message(), opened.error.kind());
  reader_ = std::move(opened.reader);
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
  return fail(HeaderReadMessage(err), err.kind());
}

bool Streamer::run() {
  bool complete = false;
  while (true) {
    if (Interrupted()) {
      fail(InterruptedError().message(), ErrorKind::kInterrupted);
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
  if (complete && order_ > 0 && !EndsInZeroBlock(tarFilePath_)) {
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
  if (header.typeflag == tar::kTypeDirectory && !topFolderChecked_) {
    topFolderChecked_ = true;
    if (std::string problem = TopFolderProblem(tarFilePath_, header.name); !problem.empty()) {
      return fail(std::move(problem));
    }
  }
  std::string rel;
  if (!place(header, &rel)) return false;
  if (IsRegular(header)) return regular(header, rel);
  if (header.typeflag == tar::kTypeDirectory) return true;
  skipped(header, rel);
  return true;
}

// The entry's place in the folder, and its parent folder made, as
// Untar's placeEntry does.
bool Streamer::place(const tar::Header& header, std::string* rel) {
  // Most names are clean already: joined as they stand, they stay inside.
  const bool clean = IsCleanRelative(header.name);
  const std::string outputPath =
      clean ? (folder_ == "/" ? folder_ : folder_ + "/") + header.name
            : filepath::Join(folder_, header.name);
  if (!clean && (!StaysInside(header.name) || !filepath::IsWithin(folder_, outputPath))) {
    return fail(LeadsOutsideMessage(header.name));
  }
  if (out_.Result.OutputDir.empty()) {
    std::string_view name = header.name;
    out_.Result.OutputDir = filepath::Join(folder_, name.substr(0, name.find('/')));
  }
  *rel = outputPath == folder_ ? "" : outputPath.substr(folder_.size() + (folder_ == "/" ? 0 : 1));
  const std::string parent = rel->empty() || rel->find('/') == std::string::npos
                                 ? ""
                                 : rel->substr(0, rel->rfind('/'));
  if (Error err = image_->MakeFolders(parent)) {
    return fail(MakeFolderMessage(outputPath, err));
  }
  return true;
}

void Streamer::skipped(const tar::Header& header, const std::string& rel) {
  out_.Result.Warnings.push_back(IgnoredEntryMessage(header.name, header.typeflag));
  if (header.typeflag == tar::kTypeHardLink || header.typeflag == tar::kTypeSparse) {
    image_->NoteSkipped(rel, header.typeflag);
  }
}

bool Streamer::regular(const tar::Header& header, const std::string& rel) {
  const bool payload = header.name.find("/data/") != std::string::npos;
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
    text.reserve(static_cast<size_t>(std::clamp<int64_t>(header.size, 0, kTextReserveAtMost)));
  }
  Error err = hash(file.value(), header.data_offset, active_, asText ? &text : nullptr);
  if (asText) image_->HoldText(file.value(), std::move(text));
  if (err && !payload) {
    return fail(CopyFailedMessage(image_->Full(rel), err), err.kind());
  }
  if (std::optional<DigestAlgorithm> named = ManifestAlgorithm(rel)) {
    active_ |= DigestBit(*named);
    named_ |= DigestBit(*named);
    payloadManifestSeen_ |= filepath::Base(rel).starts_with("manifest-");
  }
  return !Interrupted() || fail(InterruptedError().message(), ErrorKind::kInterrupted);
}

// Hashes the current entry by `algorithms`, on a worker for a large file;
// with `text`, also keeps its bytes there. The digests of what could be
// read are kept, as a partly written file would hold those bytes.
Error Streamer::hash(TarImage::FileEntry* file, int64_t dataOffset, int algorithms,
                     std::string* text) {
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
    if (text != nullptr) text->append(buf, used);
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
  if (!workerFailure_) workerFailure_ = err;
}

// After the workers are done: a read one of them could not make fails the
// whole read, before anything found after it, as it came first in the tar.
bool Streamer::checkWorkers() {
  std::lock_guard<std::mutex> lock(failedMu_);
  if (!workerFailure_) return true;
  if (workerFailure_.kind() == ErrorKind::kInterrupted) {
    return fail(workerFailure_.message(), ErrorKind::kInterrupted);
  }
  out_.Result.ErrorMessage.clear();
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
  if (!opened.ok()) return fail(opened.error().message(), opened.error().kind());
  reader_ = std::move(opened).value();
  for (uint32_t order = 1; !lacking.empty(); ++order) {
    Result<std::optional<tar::Header>> next = reader_->Next();
    if (!next.ok()) return readFailure(next.error());
    if (!next.value()) break;
    auto it = lacking.find(order);
    if (it == lacking.end() || !IsRegular(*next.value())) continue;
    if (Error err = hash(it->second, next.value()->data_offset, active_ & ~it->second->have,
                         nullptr)) {
      workers_.Wait();
      return readFailure(err);
    }
    lacking.erase(it);
  }
  workers_.Wait();
  return checkWorkers();
}

}  // namespace

StreamedTar StreamTar(const std::string& tarFilePath) {
  StreamedTar out;
  Streamer streamer(out);
  if (streamer.open(tarFilePath) && streamer.run() && streamer.secondPass()) {
    out.Image = streamer.TakeImage();
  }
  return out;
}

}  // namespace qrw
