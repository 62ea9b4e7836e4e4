#include "bagit/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bagit/bytepattern.h"
#include "bagit/linereader.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/parallelism.h"
#include "platform/progress.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw::bagit {
namespace {

const re2::RE2& AlgoNamePattern() {
  static const re2::RE2 pattern(R"((^.*\-)(.*)(\.txt$))", BytePatternOptions());
  return pattern;
}

std::string ToString(re2::StringPiece piece) { return std::string(piece.data(), piece.size()); }

// `joined`, a path inside the cleaned directory `base`, relative to `base`
// ("" for `base` itself).
std::string RelativeInside(const std::string& base, const std::string& joined) {
  if (joined.size() <= base.size()) {
    return "";
  }
  return joined.substr(base.size() + (base == "/" ? 0 : 1));
}

// The problems of one entry, in the order they are reported.
// `base` is `dir` cleaned.
// `image`, when set, holds the bag's files in place of the disk; its
// checksums are by `algorithm`.
ErrorList CheckEntry(const std::string& dir, const std::string& base, int dirfd,
                     const std::string& path, const std::string& listed,
                     Digest& engine, const KnownDigests* known, const BagContents* image,
                     std::string_view algorithm) {
  ErrorList problems;
  // Reported like a file that cannot be read, without ever opening it: a
  // path that leads out of the bag, and one that a NUL byte would cut short.
  auto refuse = [&](const std::string& shown, Error why) {
    if (!listed.empty()) {
      problems.push_back(Errorf("File checksum %s is not valid for %s:%s", listed, shown, ""));
    }
    problems.push_back(std::move(why));
    return problems;
  };
  if (path.find('\0') != std::string::npos) {
    std::string quoted = Quote(path);
    return refuse(quoted.substr(1, quoted.size() - 2),
                  Errorf("File path %q contains a NUL byte", path));
  }
  // The path joined to the bag and cleaned once, for the check, the known
  // digests and the open. Joining keeps a leading separator inside
  // ("/data/a.txt" is "<bag>/data/a.txt"), so only ".." elements that climb
  // above the bag lead out.
  const std::string joined = filepath::Join(base, path);
  if (!filepath::IsWithin(base, joined)) {
    return refuse(path, Errorf("File path %s leads out of the bag", path));
  }
  // Links are resolved inside the bag only, and only a regular file is
  // read: nothing outside the bag, no FIFO, no device.
  Result<std::string> computed = [&]() -> Result<std::string> {
    if (known != nullptr) {
      if (std::optional<std::string> sum = known->Md5Hex(joined)) {
        return *sum;
      }
    }
    const std::string rel = RelativeInside(base, joined);
    if (image != nullptr) {
      return image->Checksum(dir, rel, algorithm, engine);
    }
    Result<io::File> file = dirfd >= 0 ? io::File::OpenBeneath(dirfd, dir, rel)
                                       : io::File::OpenBeneath(dir, rel);
    if (!file.ok()) {
      return file.error();
    }
    Result<std::string> sum = FileChecksum(file.value(), engine);
    if (!sum.ok()) {
      (void)engine.Finish();  // starts over for the next file
    }
    return sum;
  }();
  const std::string& sum = computed.ok() ? computed.value() : std::string();
  if (listed != sum) {
    problems.push_back(Errorf("File checksum %s is not valid for %s:%s", listed, path, sum));
  }
  if (!computed.ok()) {
    problems.push_back(computed.error());
  }
  return problems;
}

}  // namespace

// --- ManifestEntries ---

namespace {

enum ChecksumKind : char { kChecksumText = 0, kChecksumHexBytes = 1 };

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

uint64_t GetVarint(const std::string& in, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return v;
    }
  }
}

// The value of each lower-case hex digit, and kNotHex for every other byte
// (upper case too: a checksum must read back exactly as written). A table,
// since on a manifest's random digits the branches of a comparison guess
// wrong a third of the time.
constexpr uint8_t kNotHex = 0x80;
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(kNotHex);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<uint8_t>(c - 'a' + 10);
  return values;
}();

// Appends the checksum as its bytes when it is lower-case hex of even
// length, and as its text otherwise. Decoded in one pass, the bytes taken
// back when a digit turns out not to be one.
void PutChecksum(std::string& out, std::string_view checksum) {
  const size_t start = out.size();
  if (!checksum.empty() && checksum.size() % 2 == 0) {
    out += static_cast<char>(kChecksumHexBytes);
    PutVarint(out, checksum.size() / 2);
    const size_t at = out.size();
    out.resize(at + checksum.size() / 2);
    char* bytes = out.data() + at;
    uint8_t seen = 0;
    for (size_t i = 0; i < checksum.size(); i += 2) {
      const uint8_t high = kHexValues[static_cast<unsigned char>(checksum[i])];
      const uint8_t low = kHexValues[static_cast<unsigned char>(checksum[i + 1])];
      seen |= high | low;
      bytes[i / 2] = static_cast<char>((high << 4) | (low & 0x0f));
    }
    if ((seen & kNotHex) == 0) {
      return;
    }
    out.resize(start);
  }
  out += static_cast<char>(kChecksumText);
  PutVarint(out, checksum.size());
  out += checksum;
}

void GetChecksum(const std::string& in, size_t& at, std::string& checksum) {
  const char kind = in[at++];
  const size_t length = GetVarint(in, at);
  checksum.clear();
  if (kind == kChecksumHexBytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    checksum.resize(length * 2);
    char* digits = checksum.data();
    for (size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(in[at + i]);
      digits[2 * i] = kDigits[byte >> 4];
      digits[2 * i + 1] = kDigits[byte & 0x0f];
    }
  } else {
    checksum.assign(in, at, length);
  }
  at += length;
}

}  // namespace

ManifestEntries::ManifestEntries(
    std::initializer_list<std::pair<std::string, std::string>> entries) {
  for (const auto& [path, checksum] : entries) {
    Set(path, checksum);
  }
}

ManifestEntries::ManifestEntries(const std::map<std::string, std::string>& entries) {
  for (const auto& [path, checksum] : entries) {
    Set(path, checksum);
  }
}

void ManifestEntries::Set(std::string_view path, std::string_view checksum) {
  if (pending_.empty() && (count_ == 0 || std::string_view(lastPath_) < path)) {
    appendEncoded(path, checksum);
    return;
  }
  pending_.push_back({pendingText_.size(), static_cast<uint32_t>(path.size()),
                      static_cast<uint32_t>(checksum.size())});
  pendingText_ += path;
  pendingText_ += checksum;
}

void ManifestEntries::Reserve(size_t bytes) {
  // A line holds a checksum, a separator, a path and a line feed: rarely
  // fewer than 40 bytes.
  constexpr size_t kShortLine = 40;
  // Only one of these fills: the encoded entries while changes come in
  // path order, the pending ones after the first that does not. Pages never
  // written are never taken.
  pendingText_.reserve(pendingText_.size() + bytes);
  pending_.reserve(pending_.size() + bytes / kShortLine + 1);
  bytes_.reserve(bytes_.size() + bytes);
  restarts_.reserve(restarts_.size() + bytes / kShortLine / kRestartInterval + 1);
}

void ManifestEntries::settle() const {
  if (pending_.empty()) {
    return;
  }
  const char* text = pendingText_.data();
  auto path = [text](const Pending& p) { return std::string_view(text + p.at, p.pathLength); };
  auto checksum = [text](const Pending& p) {
    return std::string_view(text + p.at + p.pathLength, p.checksumLength);
  };
  // Changes are in the text in the order they were made, so among equal
  // paths the one furthest on is the latest.
  auto before = [&](const Pending& a, const Pending& b) {
    const int order = path(a).compare(path(b));
    return order != 0 ? order < 0 : a.at < b.at;
  };
  // Manifests are mostly written in order already.
  if (!std::is_sorted(pending_.begin(), pending_.end(), before)) {
    std::sort(pending_.begin(), pending_.end(), before);
  }
  // The entries encoded so far count as changes made before the pending
  // ones: both are merged, in path order, into a new encoding.
  ManifestEntries old;
  old.bytes_ = std::move(bytes_);
  old.restarts_ = std::move(restarts_);
  old.count_ = count_;
  bytes_.clear();
  restarts_.clear();
  count_ = 0;
  lastPath_.clear();
  size_t textBytes = old.bytes_.size();
  for (const Pending& p : pending_) {
    textBytes += p.pathLength + p.checksumLength + 3 * sizeof(uint32_t);
  }
  bytes_.reserve(textBytes);
  restarts_.reserve((old.count_ + pending_.size()) / kRestartInterval + 1);
  const_iterator it = old.begin();
  const const_iterator end = old.end();
  for (size_t i = 0; i < pending_.size() || it != end;) {
    if (it != end && (i == pending_.size() || std::string_view(it->first) < path(pending_[i]))) {
      appendEncoded(it->first, it->second);
      ++it;
      continue;
    }
    // Only the latest change of a path stays; a run of changes of one path
    // whose checksums differ is noted first.
    size_t last = i + 1;
    while (last < pending_.size() && path(pending_[last]) == path(pending_[i])) ++last;
    const bool hadEntry = it != end && std::string_view(it->first) == path(pending_[i]);
    noteConflict(hadEntry ? &it->second : nullptr, i, last, path, checksum);
    appendEncoded(path(pending_[last - 1]), checksum(pending_[last - 1]));
    if (hadEntry) ++it;
    i = last;
  }
  std::string().swap(pendingText_);
  std::vector<Pending>().swap(pending_);
}

template <typename PathOf, typename ChecksumOf>
void ManifestEntries::noteConflict(const std::string* earlier, size_t first, size_t last,
                                   const PathOf& path, const ChecksumOf& checksum) const {
  bool differ = earlier != nullptr && *earlier != checksum(pending_[first]);
  for (size_t i = first + 1; i < last && !differ; ++i) {
    differ = checksum(pending_[i]) != checksum(pending_[first]);
  }
  if (!differ) {
    return;
  }
  Conflict conflict{std::string(path(pending_[first])), {}};
  if (earlier != nullptr) {
    conflict.checksums.push_back(*earlier);
  }
  for (size_t i = first; i < last; ++i) {
    conflict.checksums.emplace_back(checksum(pending_[i]));
  }
  conflicts_.push_back(std::move(conflict));
}

const std::vector<ManifestEntries::Conflict>& ManifestEntries::Conflicts() const {
  settle();
  return conflicts_;
}

void ManifestEntries::appendEncoded(std::string_view path, std::string_view checksum) const {
  size_t shared = 0;
  if (count_ % kRestartInterval == 0) {
    restarts_.push_back(bytes_.size());
  } else {
    const size_t most = std::min(lastPath_.size(), path.size());
    while (shared < most && lastPath_[shared] == path[shared]) {
      ++shared;
    }
  }
  PutVarint(bytes_, shared);
  PutVarint(bytes_, path.size() - shared);
  bytes_.append(path.substr(shared));
  PutChecksum(bytes_, checksum);
  lastPath_.assign(path);
  ++count_;
}

size_t ManifestEntries::size() const {
  settle();
  return count_;
}

ManifestEntries::const_iterator ManifestEntries::begin() const { return At(0); }

ManifestEntries::const_iterator ManifestEntries::end() const {
  settle();
  return const_iterator(this, count_, bytes_.size());
}

ManifestEntries::const_iterator ManifestEntries::At(size_t index) const {
  settle();
  if (index >= count_) {
    return const_iterator(this, count_, bytes_.size());
  }
  const size_t restart = index / kRestartInterval;
  const_iterator it(this, restart * kRestartInterval, restarts_[restart]);
  for (size_t i = restart * kRestartInterval; i < index; ++i) {
    ++it;
  }
  return it;
}

std::optional<std::string> ManifestEntries::Find(std::string_view path) const {
  settle();
  if (count_ == 0) {
    return std::nullopt;
  }
  // The last restart whose full path is not after `path`, then a walk.
  auto restartPath = [&](size_t r) {
    size_t at = restarts_[r];
    (void)GetVarint(bytes_, at);  // shared: 0 at a restart
    const size_t length = GetVarint(bytes_, at);
    return std::string_view(bytes_.data() + at, length);
  };
  size_t low = 0;
  size_t high = restarts_.size();
  while (high - low > 1) {
    const size_t mid = low + (high - low) / 2;
    if (restartPath(mid) <= path) {
      low = mid;
    } else {
      high = mid;
    }
  }
  const size_t last = std::min(count_, (low + 1) * kRestartInterval);
  for (const_iterator it(this, low * kRestartInterval, restarts_[low]); it.index_ < last; ++it) {
    if (it->first == path) {
      return it->second;
    }
  }
  return std::nullopt;
}

bool operator==(const ManifestEntries& a, const ManifestEntries& b) {
  if (a.size() != b.size()) {
    return false;
  }
  return std::equal(a.begin(), a.end(), b.begin());
}

ManifestEntries::const_iterator::const_iterator(const ManifestEntries* owner, size_t index,
                                                size_t at)
    : owner_(owner), index_(index), at_(at), next_(at) {
  if (index_ < owner_->count_) {
    decode();
  }
}

void ManifestEntries::const_iterator::decode() {
  const std::string& in = owner_->bytes_;
  size_t at = at_;
  const size_t shared = GetVarint(in, at);
  const size_t rest = GetVarint(in, at);
  entry_.first.resize(shared);
  entry_.first.append(in, at, rest);
  at += rest;
  GetChecksum(in, at, entry_.second);
  next_ = at;
}

ManifestEntries::const_iterator& ManifestEntries::const_iterator::operator++() {
  ++index_;
  at_ = next_;
  if (index_ < owner_->count_) {
    decode();
  }
  return *this;
}

Result<std::string> parseAlgoName(const std::string& name) {
  const std::string base = filepath::Base(name);
  re2::StringPiece algo;
  if (!re2::RE2::PartialMatch(base, AlgoNamePattern(), nullptr, &algo)) {
    return Error::New("Unable to determine algorithm from filename!");
  }
  return ToString(algo);
}

// By hand rather than with the pattern: a manifest has a line per file, and
// the pattern's matching cost more than the rest of reading a line.
void SplitManifestLine(std::string_view line, std::string_view* checksum,
                       std::string_view* path) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t at = 0;
  while (at < line.size() && !blank(line[at])) ++at;
  *checksum = line.substr(0, at);
  while (at < line.size() && blank(line[at])) ++at;
  const size_t end = line.find('\n', at);
  *path = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

std::string_view DropByteOrderMark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return text;
}

Error ForEachManifestLine(io::Reader& file,
                          const std::function<void(std::string_view path,
                                                   std::string_view checksum)>& fn) {
  LineReader lines(file);
  bool first = true;
  while (lines.Next()) {
    std::string_view checksum;
    std::string_view path;
    // Editors on some systems put a byte-order mark in front of a UTF-8
    // text; it belongs to no checksum.
    SplitManifestLine(first ? DropByteOrderMark(lines.line()) : lines.line(), &checksum, &path);
    first = false;
    fn(path, checksum);
  }
  return lines.error();
}

ManifestEntries parseManifestData(io::Reader& file, Error* readError, size_t sizeHint) {
  ManifestEntries data;
  data.Reserve(sizeHint);
  Error err = ForEachManifestLine(
      file, [&](std::string_view path, std::string_view checksum) { data.Set(path, checksum); });
  if (readError != nullptr) {
    *readError = std::move(err);
  }
  return data;
}

Result<Manifest> NewManifest(const std::string& pth, const std::string& hashName,
                             const BagContents& contents) {
  Result<fs::FileInfo> dir = contents.Stat(filepath::Dir(pth));
  if (!dir.ok()) {
    if (fs::IsNotExist(dir.error())) {
      return Errorf("Unable to create manifest. Path does not exist: %s", pth);
    }
    return Errorf("Unexpected error creating manifest: %s", dir.error());
  }
  Result<HashFunc> hash_func = LookupHash(hashName);
  if (!hash_func.ok()) {
    return hash_func.error();
  }
  std::string name = pth;
  if (pth.find("manifest-") == std::string::npos) {
    name = filepath::Join(pth, "manifest-" + AsciiLower(hashName) + ".txt");
  }
  return Manifest(std::move(name), std::move(hash_func).value(), AsciiLower(hashName), contents);
}

namespace {

ReadManifestResult readOpenedManifest(
    const std::string& name, const std::function<Result<std::unique_ptr<io::Reader>>()>& open,
    const BagContents& contents, bool withEntries = true) {
  ReadManifestResult result;
  Result<std::string> algo = parseAlgoName(name);
  if (!algo.ok()) {
    result.errors.push_back(algo.error());
    return result;
  }
  Result<std::unique_ptr<io::Reader>> file = open();
  if (!file.ok()) {
    result.errors.push_back(file.error());
    return result;
  }
  Error readError;
  ManifestEntries data;
  if (withEntries) {
    struct stat st {};
    const auto* onDisk = dynamic_cast<const io::File*>(file.value().get());
    const size_t size = onDisk != nullptr && ::fstat(onDisk->fd(), &st) == 0 && st.st_size > 0
                            ? static_cast<size_t>(st.st_size)
                            : 0;
    data = parseManifestData(*file.value(), &readError, size);
    (void)data.size();  // sorted now, while the lines' text can go
  }
  Result<Manifest> manifest = NewManifest(name, algo.value(), contents);
  if (!manifest.ok()) {
    result.errors.push_back(manifest.error());
    return result;
  }
  manifest->Data = std::move(data);
  result.manifest = std::move(manifest).value();
  result.unreadable = std::move(readError);
  return result;
}

}  // namespace

ReadManifestResult ReadManifest(const std::string& name, const BagContents& contents) {
  return readOpenedManifest(name, [&] { return contents.OpenRegular(name); }, contents);
}

ReadManifestResult OpenManifest(const std::string& name, const BagContents& contents) {
  return readOpenedManifest(name, [&] { return contents.OpenRegular(name); }, contents,
                            /*withEntries=*/false);
}

ReadManifestResult ReadManifestIn(const std::string& dir, const std::string& name,
                                  const BagContents& contents) {
  return readOpenedManifest(filepath::Join(dir, name),
                            [&] { return contents.OpenBeneath(dir, name); }, contents);
}

std::string Manifest::Name() const { return filepath::Clean(name_); }

namespace {
constexpr size_t kMaxChecksumWorkers = 16;
}  // namespace

ErrorList Manifest::RunChecksums() const {
  ErrorList problems;
  checkInOrder(nullptr, nullptr, &problems, nullptr);
  return problems;
}

ErrorList Manifest::RunChecksums(const KnownDigests& known) const {
  ErrorList problems;
  checkInOrder(md5Only(&known), nullptr, &problems, nullptr);
  return problems;
}

size_t Manifest::AppendChecksumProblems(std::string* report, const KnownDigests* known,
                                        ErrorList* problems, const ShownAs* shownAs) const {
  return checkInOrder(md5Only(known), report, problems, shownAs);
}

// Recorded digests are MD5 digests: of use to an MD5 manifest only.
const KnownDigests* Manifest::md5Only(const KnownDigests* known) const {
  if (known == nullptr) {
    return nullptr;
  }
  Result<std::string> algo = parseAlgoName(name_);
  return algo.ok() && AsciiLower(algo.value()) == "md5" ? known : nullptr;
}

namespace {

// Entries checked as one piece of work: at least the entries between two
// full paths, few enough that the files of a small bag still spread over
// the workers; more when there are many, so that handing out batches and
// adding their problems (a lock and a wake-up each) stays a small part of
// checking them.
constexpr size_t kBatchEntries = ManifestEntries::kRestartInterval;
constexpr size_t kMostBatchEntries = 64 * kBatchEntries;
// Batches a worker gets, about, before batches grow past kBatchEntries.
constexpr size_t kBatchesPerWorker = 64;
// How far the workers may run ahead of the report, in batches: enough to
// keep them busy behind one large file, little enough that the problems
// waiting to be added stay small.
constexpr size_t kBatchesAhead = 256;

// The problems of one batch, waiting for the batches before it.
struct BatchProblems {
  std::string lines;
  ErrorList errors;
  size_t count = 0;
  bool done = false;
};

// `message` with every shownAs->text replaced by shownAs->shown.
Error Shown(Error err, const ShownAs* shownAs) {
  if (shownAs == nullptr || shownAs->text.empty() ||
      err.message().find(shownAs->text) == std::string::npos) {
    return err;
  }
  std::string out = err.message();
  ReplaceAll(out, shownAs->text, shownAs->shown);
  return Error::New(std::move(out));
}

void AppendLine(std::string& lines, const std::string& message) {
  lines += "  ";
  lines += message;
  lines += ".\n";
}

// What checking a batch of entries needs besides the entries.
struct CheckContext {
  std::string dir;   // the bag directory, as the manifest names it
  std::string base;  // dir cleaned
  int dirfd = -1;    // dir opened, or -1
  const BagContents* image = nullptr;  // the files, when not on disk
  std::string_view algorithm;
  const HashFunc* hash_func = nullptr;
  const KnownDigests* known = nullptr;
  const ShownAs* shownAs = nullptr;
  bool lines = false;   // make report lines
  bool errors = false;  // keep the errors
};

// The problems of the entries [first, last) of `data`, in order. An
// interrupted run checks nothing more; its report is never shown.
BatchProblems CheckBatch(const ManifestEntries& data, size_t first, size_t last,
                         const CheckContext& ctx) {
  BatchProblems batch;
  // One engine for the batch: it starts over after each digest.
  const std::unique_ptr<Digest> engine = (*ctx.hash_func)();
  ManifestEntries::const_iterator it = data.At(first);
  for (size_t i = first; i < last && !Interrupted(); ++i, ++it) {
    for (Error& found : CheckEntry(ctx.dir, ctx.base, ctx.dirfd, it->first, it->second,
                                   *engine, ctx.known, ctx.image, ctx.algorithm)) {
      Error err = Shown(std::move(found), ctx.shownAs);
      ++batch.count;
      if (ctx.lines) {
        AppendLine(batch.lines, err.message());
      }
      if (ctx.errors) {
        batch.errors.push_back(std::move(err));
      }
    }
  }
  batch.done = true;
  return batch;
}

// The report and the problem list that finished batches go into, in batch
// order. The report is reserved at the size that its lines so far promise
// for all batches, so that a report of hundreds of megabytes is not copied
// while it grows.
class InOrderSink {
 public:
  InOrderSink(std::string* report, ErrorList* problems, size_t batches)
      : report_(report),
        problems_(problems),
        batches_(batches),
        reportStart_(report != nullptr ? report->size() : 0) {}

  // Takes the batch numbered `index`; every batch before it is in already.
  void Add(size_t index, BatchProblems& batch) {
    if (report_ != nullptr && !batch.lines.empty()) {
      const size_t needed = report_->size() + batch.lines.size();
      if (needed > report_->capacity()) {
        const size_t made = needed - reportStart_;
        const size_t promised = made / (index + 1) * batches_;
        report_->reserve(std::max(needed, reportStart_ + promised + promised / 16));
      }
      report_->append(batch.lines);
    }
    if (problems_ != nullptr) {
      problems_->reserve(problems_->size() + batch.errors.size());
      for (Error& err : batch.errors) {
        problems_->push_back(std::move(err));
      }
    }
    total_ += batch.count;
    // Assigning an empty string would keep the buffer; swapping frees it.
    std::string().swap(batch.lines);
    ErrorList().swap(batch.errors);
  }
  size_t total() const { return total_; }

 private:
  std::string* report_;
  ErrorList* problems_;
  size_t batches_;
  size_t reportStart_;
  size_t total_ = 0;
};

// Runs `work` on up to `threads` threads at once, this one among them; each
// other thread opens and closes its files in a descriptor table of its own.
// Fewer threads run when no more can be started.
void RunOnThreads(size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> pool;
  pool.reserve(threads);
  try {
    while (pool.size() + 1 < threads) {
      pool.emplace_back([&work] {
        UsePrivateFileTable();
        work();
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads than hoped for: the ones running, and this one, share the work.
  }
  work();
  for (std::thread& t : pool) {
    t.join();
  }
}

}  // namespace

size_t Manifest::checkInOrder(const KnownDigests* known, std::string* report,
                              ErrorList* problems, const ShownAs* shownAs) const {
  CheckContext ctx;
  ctx.dir = filepath::Dir(name_);
  ctx.base = filepath::Clean(ctx.dir);
  // The bag directory, opened once for every file below it.
  if (contents_->OnDisk()) {
    ctx.dirfd = ::open(ctx.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else {
    ctx.image = contents_;
  }
  ctx.algorithm = algorithm_;
  ctx.hash_func = &hash_func_;
  ctx.known = known;
  ctx.shownAs = shownAs;
  ctx.lines = report != nullptr;
  ctx.errors = problems != nullptr;
  const size_t entries = Data.size();  // sorts in any pending change

  // One worker per core this bag may use (several bags may be checked at
  // once), but no more than kMaxChecksumWorkers: each holds a 1 MiB read
  // buffer, and disks stop gaining from more readers long before.
  size_t workers = std::clamp<size_t>(ThreadsPerTask(), 1, kMaxChecksumWorkers);
  // A whole number of restart intervals, so that each batch starts at one.
  const size_t batchEntries =
      std::clamp(entries / (workers * kBatchesPerWorker) / kBatchEntries * kBatchEntries,
                 kBatchEntries, kMostBatchEntries);
  const size_t batches = (entries + batchEntries - 1) / batchEntries;
  workers = std::max<size_t>(1, std::min(workers, batches));
  // Workers run at most this many batches ahead of the report: about as
  // many entries as kBatchesAhead batches of the smallest size.
  const size_t window = std::max(kBatchesAhead * kBatchEntries / batchEntries, 2 * workers);

  InOrderSink sink(report, problems, batches);
  std::vector<BatchProblems> pending(batches);
  std::mutex mu;
  std::condition_variable added;
  size_t nextBatch = 0;  // the next batch to take
  size_t nextToAdd = 0;  // the next batch to go into the sink

  // The bytes read count on the caller's progress line, from every worker.
  progress::Counter* const counter = progress::CurrentCounter();
  RunOnThreads(workers, [&] {
    progress::CountOn counting(counter);
    for (;;) {
      size_t b = 0;
      {
        std::unique_lock<std::mutex> lock(mu);
        if (nextBatch >= batches || Interrupted()) {
          return;
        }
        b = nextBatch++;
        added.wait(lock, [&] { return b < nextToAdd + window; });
      }
      BatchProblems batch =
          CheckBatch(Data, b * batchEntries, std::min(entries, (b + 1) * batchEntries), ctx);
      std::lock_guard<std::mutex> lock(mu);
      pending[b] = std::move(batch);
      for (; nextToAdd < batches && pending[nextToAdd].done; ++nextToAdd) {
        sink.Add(nextToAdd, pending[nextToAdd]);
      }
      added.notify_all();
    }
  });
  if (ctx.dirfd >= 0) {
    ::close(ctx.dirfd);
  }
  return sink.total();
}

std::string Manifest::ToString() const {
  std::string text;
  for (const auto& [path, checksum] : Data) {
    text += checksum;
    text += ' ';
    text += path;
    text += '\n';
  }
  return text;
}

Error Manifest::Create() const {
  if (Error err = fs::MkdirAll(filepath::Dir(name_), 0777)) {
    return err;
  }
  Result<io::File> file = io::File::Create(name_);
  if (!file.ok()) {
    return file.error();
  }
  // Lines are gathered into blocks so that a large manifest takes few writes.
  constexpr size_t kFlushSize = 64 * 1024;
  std::string block;
  auto flush = [&]() -> Error {
    Error err = file->Write(block.data(), block.size());
    block.clear();
    if (err) {
      return Error::New("Error writing line to manifest: " + err.message());
    }
    return {};
  };
  for (const auto& [path, checksum] : Data) {
    block += checksum;
    block += ' ';
    block += path;
    block += '\n';
    if (block.size() >= kFlushSize) {
      if (Error err = flush()) {
        return err;
      }
    }
  }
  if (Error err = flush()) {
    return err;
  }
  return file->Close();
}

}  // namespace qrw::bagit
