#include "core/storage/partialdownload.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/s3/session.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

using Json = nlohmann::json;

constexpr char kPartialSuffix[] = ".qrw-partial";
constexpr char kRecordSuffix[] = ".qrw-partial.json";
constexpr char kNewRecordSuffix[] = ".qrw-partial.json.new";
// The record moves forward by about a hundredth of the object at least,
// within these bounds (and no more often than its cadence's interval).
constexpr int64_t kSmallestStep = int64_t{4} << 20;
constexpr int64_t kLargestStep = int64_t{256} << 20;
// A record is a few hundred bytes; a larger file at its name is no record.
constexpr size_t kMaxRecordBytes = 64 << 10;

Result<std::string> readSmallFile(const std::string& path) {
  Result<std::optional<std::string>> text = io::ReadSmallFile(path, kMaxRecordBytes);
  if (!text.ok()) {
    return text.error();
  }
  if (!text.value()) {
    return Errorf("%s is not a download record", path);
  }
  return std::move(*text.value());
}

bool stringField(const Json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool integerField(const Json& j, const char* name, int64_t* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

// Reads the optional "extents" of a record whose prefix is `written` of
// `size` bytes: pairs [offset, length], sorted and apart, beyond the prefix
// and within the object. Missing, they are none (a record of the prefix
// alone).
bool extentsField(const Json& j, int64_t written, int64_t size,
                  std::vector<ByteRange>* out) {
  auto it = j.find("extents");
  if (it == j.end()) return true;
  if (!it->is_array() || it->size() > kMaxPartialExtents) return false;
  int64_t end = written;
  for (const Json& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
        !pair[1].is_number_integer()) {
      return false;
    }
    const ByteRange e{pair[0].get<int64_t>(), pair[1].get<int64_t>()};
    // Apart from what comes before, and checked without overflow.
    if (e.offset <= end || e.offset > size || e.length <= 0 || e.length > size - e.offset) {
      return false;
    }
    out->push_back(e);
    end = e.end();
  }
  return true;
}

// The part of the record at `record_path` that the open partial file `file`
// can be continued from for `object`: its prefix and extents when the
// record names this object and the file holds all it claims, else none.
PartialRecord continuable(const PendingFile& file, const std::string& record_path,
                          const PartialRecord& object) {
  PartialRecord none = object;
  none.Written = 0;
  none.Extents.clear();
  Result<PartialRecord> found = ReadPartialRecord(record_path);
  if (!found.ok() || !found->SameObject(object)) {
    return none;
  }
  Result<int64_t> size = file.Size();
  if (!size.ok() || found->Written >= object.Size) {
    return none;
  }
  const int64_t claimed = found->Extents.empty() ? found->Written : found->Extents.back().end();
  if (size.value() < claimed) {
    return none;
  }
  // Bytes beyond the object (the file was extended since) are none of its:
  // they would pass every check of the object's bytes and go with them.
  if (size.value() > object.Size && file.Truncate(object.Size).failed()) {
    return none;
  }
  return std::move(found).value();
}

// Adds the whole range `e` to `extents` (sorted, apart) beyond the prefix
// `*prefix`, merging where they touch; extents that reach the prefix join
// it.
void addExtent(std::vector<ByteRange>& extents, int64_t* prefix, ByteRange e) {
  if (e.length > 0) {
    auto at = std::lower_bound(
        extents.begin(), extents.end(), e,
        [](const ByteRange& x, const ByteRange& y) { return x.offset < y.offset; });
    extents.insert(at, e);
  }
  std::vector<ByteRange> merged;
  for (const ByteRange& x : extents) {
    if (x.offset <= *prefix) {
      *prefix = std::max(*prefix, x.end());
    } else if (!merged.empty() && x.offset <= merged.back().end()) {
      merged.back().length = std::max(merged.back().end(), x.end()) - merged.back().offset;
    } else {
      merged.push_back(x);
    }
  }
  extents = std::move(merged);
}

int64_t lengthOf(const std::vector<ByteRange>& extents) {
  int64_t n = 0;
  for (const ByteRange& e : extents) n += e.length;
  return n;
}

// Whether `name` is a temporary of the form ".NAME.part-XXXXXX" for `hidden`
// (".NAME.part-").
bool isTemporaryName(const std::string& name, const std::string& hidden) {
  if (name.size() != hidden.size() + kPendingTemporaryRandomLength || !name.starts_with(hidden)) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(hidden.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Where a record is written before it is renamed over the record.
std::string newRecordPath(const std::string& record_path) {
  return record_path.substr(0, record_path.size() - std::strlen(kRecordSuffix)) +
         kNewRecordSuffix;
}

// Removes the record and a copy of it that a crash left half written.
void removeRecord(const std::string& record_path) {
  (void)fs::RemoveFile(record_path);
  (void)fs::RemoveFile(newRecordPath(record_path));
}

}  // namespace

bool PartialRecord::SameObject(const PartialRecord& other) const {
  return Bucket == other.Bucket && Key == other.Key &&
         s3::BareEtag(ETag) == s3::BareEtag(other.ETag) && Size == other.Size;
}

int64_t PartialRecord::KeptBytes() const { return Written + lengthOf(Extents); }

int64_t HiddenNamesExtraLength() {
  const size_t temporary = std::strlen(kPendingTemporaryInfix) + kPendingTemporaryRandomLength;
  return static_cast<int64_t>(1 + std::max(std::strlen(kNewRecordSuffix), temporary));
}

std::string PartialFilePath(const std::string& path) {
  return HiddenNameBeside(path, kPartialSuffix);
}

std::string PartialRecordPath(const std::string& path) {
  return HiddenNameBeside(path, kRecordSuffix);
}

Result<PartialRecord> ReadPartialRecord(const std::string& record_path) {
  Result<std::string> text = readSmallFile(record_path);
  if (!text.ok()) {
    return text.error();
  }
  const Json j = Json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  PartialRecord r;
  if (!j.is_object() || !stringField(j, "bucket", &r.Bucket) || !stringField(j, "key", &r.Key) ||
      !stringField(j, "etag", &r.ETag) || !integerField(j, "size", &r.Size) ||
      !integerField(j, "written", &r.Written) || r.Written < 0 || r.Written > r.Size ||
      !extentsField(j, r.Written, r.Size, &r.Extents)) {
    return Errorf("%s is not a download record", record_path);
  }
  return r;
}

Error WritePartialRecord(const std::string& record_path, const PartialRecord& record) {
  Json extents = Json::array();
  for (const ByteRange& e : record.Extents) {
    extents.push_back({e.offset, e.length});
  }
  Json j = {{"bucket", record.Bucket}, {"key", record.Key},         {"etag", record.ETag},
            {"size", record.Size},     {"written", record.Written}, {"extents", extents}};
  // Bytes that are no UTF-8 are replaced: such a record names no object and
  // is found stale, which costs a fresh start and nothing more.
  const std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  return io::ReplaceFile(record_path, newRecordPath(record_path), text);
}

void DiscardPartial(const std::string& path) {
  const std::string partial = PartialFilePath(path);
  if (IsLockedFile(partial)) {
    return;  // another run's, record and all
  }
  (void)fs::RemoveFile(partial);
  removeRecord(PartialRecordPath(path));
}

void RemoveLeftoverTemporaries(const std::string& path) {
  const std::string dir = filepath::Dir(path);
  const std::string hidden = filepath::Base(HiddenNameBeside(path, kPendingTemporaryInfix));
  Result<std::vector<std::string>> names = fs::ReadDirNames(dir);
  if (!names.ok()) {
    return;
  }
  for (const std::string& name : names.value()) {
    if (isTemporaryName(name, hidden)) {
      RemoveUnlessLocked(filepath::Join(dir, name));
    }
  }
}

Result<std::unique_ptr<PartialDownload>> PartialDownload::Open(const std::string& path,
                                                               const PartialRecord& object,
                                                               RecordCadence cadence) {
  const std::string partial = PartialFilePath(path);
  Result<std::unique_ptr<PendingFile>> file = PendingFile::OpenKept(partial, path);
  if (!file.ok()) {
    return file.error();
  }
  if (!file.value()->TryLock()) {
    return Errorf("another download into %s is running (it holds %s)", path, partial);
  }
  const std::string record_path = PartialRecordPath(path);
  PartialRecord record = continuable(*file.value(), record_path, object);
  std::unique_ptr<PartialDownload> download(
      new PartialDownload(std::move(file).value(), record_path, std::move(record),
                          std::move(cadence)));
  if (!download->continues()) {
    if (Error err = download->Restart(); err.failed()) {
      return err;
    }
  }
  return download;
}

PartialDownload::PartialDownload(std::unique_ptr<PendingFile> file, std::string record_path,
                                 PartialRecord record, RecordCadence cadence)
    : file_(std::move(file)),
      record_path_(std::move(record_path)),
      record_(std::move(record)),
      from_(record_.Written),
      kept_(record_.Extents),
      reached_(record_.Written),
      whole_(record_.Extents),
      recorded_(record_.KeptBytes()),
      cadence_(std::move(cadence)) {
  if (cadence_.step <= 0) {
    cadence_.step = std::clamp(record_.Size / 100, kSmallestStep, kLargestStep);
  }
  recorded_at_ = Now();
}

RecordCadence::Clock::time_point PartialDownload::Now() const {
  return cadence_.now ? cadence_.now() : RecordCadence::Clock::now();
}

PartialDownload::~PartialDownload() {
  if (!done_) {
    (void)Keep();
  }
}

Error PartialDownload::Restart() {
  removeRecord(record_path_);
  from_ = reached_ = record_.Written = 0;
  kept_.clear();
  whole_.clear();
  record_.Extents.clear();
  recorded_ = 0;
  return file_->Truncate(0);
}

void PartialDownload::Reached(int64_t bytes) {
  reached_ = std::max(reached_, bytes);
  addExtent(whole_, &reached_, {});
  RecordWhenDue();
}

void PartialDownload::Whole(ByteRange extent) {
  addExtent(whole_, &reached_, extent);
  RecordWhenDue();
}

int64_t PartialDownload::kept_bytes() const { return from_ + lengthOf(kept_); }

int64_t PartialDownload::Covered() const { return reached_ + lengthOf(whole_); }

void PartialDownload::RecordWhenDue() {
  if (Covered() - recorded_ >= cadence_.step && Now() - recorded_at_ >= cadence_.interval) {
    Record();
  }
}

// Records what is whole by now, once it is on disk: the file's bytes are
// flushed before the record that names them is written. A failure leaves
// the record behind, which costs only bytes fetched again (and is tried
// again after the next interval).
void PartialDownload::Record() {
  recorded_at_ = Now();
  if (file_->SyncData().failed()) {
    return;
  }
  PartialRecord next = record_;
  next.Written = reached_;
  next.Extents = whole_;
  if (next.Extents.size() > kMaxPartialExtents) {
    next.Extents.resize(kMaxPartialExtents);  // the rest is fetched again
  }
  if (WritePartialRecord(record_path_, next).ok()) {
    record_ = std::move(next);
    recorded_ = Covered();
    ++records_written_;
  }
}

int64_t PartialDownload::Keep() {
  done_ = true;
  if (Covered() > recorded_) {
    Record();
  }
  const int64_t kept = record_.KeptBytes();
  if (kept == 0) {
    Discard();
  }
  return kept;
}

Error PartialDownload::Commit() {
  done_ = true;
  if (Error err = file_->Commit(record_.Size); err.failed()) {
    return err;
  }
  removeRecord(record_path_);
  return {};
}

void PartialDownload::Discard() {
  done_ = true;
  removeRecord(record_path_);
  file_->Discard();
}

}  // namespace qrw
