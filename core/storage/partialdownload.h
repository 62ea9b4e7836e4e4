// A large download that continues across runs.
//
// A fetch that comes as ranges (rangedfetch.h) writes into a file of a fixed
// hidden name beside its final path, ".NAME.qrw-partial", and keeps beside
// it a small record, ".NAME.qrw-partial.json": the object it holds (bucket,
// key, ETag, size), how many leading bytes of it are written and whole, and
// the stretches beyond them that are (the ranges finish out of order, and
// those under way have written their heads): a sorted list of
// [offset, offset + length) extents, apart from each other and from the
// prefix. The record only ever claims bytes that have been flushed to
// disk, and it is replaced in one rename, so after any crash it claims no
// more than the file holds. Records of the prefix alone (no "extents") are
// read as well. Each record costs a flush of the file (which waits for all
// its bytes written so far), so it moves forward at most every couple of
// seconds (RecordCadence): a crash costs the bytes of those seconds, no
// more.
//
// A fetch that fails or is interrupted leaves both. The next fetch of the
// same object (same bucket, key, ETag and size) fetches only what the
// record does not claim; anything else found under these names (a record
// that does not parse, or names another object or version, a file shorter
// than its record says, extents out of order, overlapping or beyond the
// object) is stale: removed, and the fetch starts over. A file longer than
// its object is cut to the object's size when it is opened. Deleting the two
// files throws a partial download away.
//
// While a run writes the partial file it holds a lock on it (flock), so a
// second run of the same name beside it fails at once instead of writing
// the same file.
#ifndef QRW_CORE_STORAGE_PARTIALDOWNLOAD_H_
#define QRW_CORE_STORAGE_PARTIALDOWNLOAD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/byterange.h"
#include "platform/error.h"
#include "platform/pendingfile.h"

namespace qrw {

struct PartialRecord {
  std::string Bucket;
  std::string Key;
  std::string ETag;  // as listed, quotes included
  int64_t Size = 0;
  int64_t Written = 0;  // leading bytes written, flushed and whole
  // Whole, flushed ranges beyond Written: sorted, each beyond the one
  // before with a gap between, the first beyond Written, none beyond Size.
  std::vector<ByteRange> Extents;

  // Same bucket, key, ETag and size.
  bool SameObject(const PartialRecord& other) const;
  // Written and the extents' lengths.
  int64_t KeptBytes() const;
};

// The most extents a record holds; a run keeps the first ones when it has
// more (the rest are fetched again), and a record with more is no record.
inline constexpr size_t kMaxPartialExtents = 256;

// How many bytes the longest of the hidden names a download keeps beside
// NAME adds to it (".NAME.qrw-partial.json.new", ".NAME.part-XXXXXX"), so
// that a name can be refused before its body is fetched when one of them
// would not fit the file system.
int64_t HiddenNamesExtraLength();

// ".NAME.qrw-partial" and ".NAME.qrw-partial.json" beside `path`.
std::string PartialFilePath(const std::string& path);
std::string PartialRecordPath(const std::string& path);

// The record at `record_path`; an error when it is missing, is not a regular
// file, or is not a record (bad JSON, a field missing or of another type,
// sizes or extents out of order or out of bounds, too many extents).
Result<PartialRecord> ReadPartialRecord(const std::string& record_path);
// Replaces the record at `record_path` in one rename, after flushing it.
Error WritePartialRecord(const std::string& record_path, const PartialRecord& record);

// Removes the partial file and the record of `path`, if any (one that
// another run holds open stays).
void DiscardPartial(const std::string& path);

// Removes the temporary files ".NAME.part-XXXXXX" (six letters or digits)
// beside `path` that runs which ended early left: regular files of exactly
// that name only, and none that a run still going holds open.
void RemoveLeftoverTemporaries(const std::string& path);

// When a download's record moves forward: once `interval` has passed since
// the last record (or since the download was opened) and at least `step`
// more bytes are whole.
struct RecordCadence {
  using Clock = std::chrono::steady_clock;
  Clock::duration interval = std::chrono::seconds(2);
  // 0: about a hundredth of the object, within 4 MiB and 256 MiB.
  int64_t step = 0;
  // The time; when empty, Clock::now.
  std::function<Clock::time_point()> now;
};

class PartialDownload {
 public:
  // The partial file for fetching `object` (Written is not used) into
  // `path`, whose folder must exist: what an earlier run left of the same
  // object, to be continued, or else an empty one.
  static Result<std::unique_ptr<PartialDownload>> Open(const std::string& path,
                                                       const PartialRecord& object,
                                                       RecordCadence cadence = {});

  // Destroyed without Commit or Discard, it keeps what it reached (Keep).
  ~PartialDownload();
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // The leading bytes the file holds from an earlier run, and the whole
  // ranges beyond them.
  int64_t resume_from() const { return from_; }
  const std::vector<ByteRange>& kept_extents() const { return kept_; }
  // The bytes the file holds from an earlier run: the prefix and the extents.
  int64_t kept_bytes() const;
  // Whether the file holds anything of an earlier run.
  bool continues() const { return from_ > 0 || !kept_.empty(); }
  PendingFile& file() { return *file_; }
  const std::string& partial_path() const { return file_->temporary_path(); }

  // Empties the file and removes its record: the fetch starts over.
  Error Restart();
  // Told that the first `bytes` bytes are written and whole; flushes them
  // and moves the record forward when its cadence says so (counting what
  // Whole adds too).
  void Reached(int64_t bytes);
  // Told that the range `extent` is written and whole; recorded as Reached.
  void Whole(ByteRange extent);
  // Flushes and records what was reached, and leaves both files for a
  // later run; returns the bytes kept (the prefix and the extents). With
  // nothing reached, removes both and returns 0.
  int64_t Keep();

  // The file takes its final name, provided it holds exactly the object's
  // size (see PendingFile::Commit); the record goes.
  Error Commit();
  // Removes the file and its record.
  void Discard();

  // How many records this download has written.
  int records_written() const { return records_written_; }

 private:
  PartialDownload(std::unique_ptr<PendingFile> file, std::string record_path,
                  PartialRecord record, RecordCadence cadence);
  RecordCadence::Clock::time_point Now() const;
  int64_t Covered() const;
  void RecordWhenDue();
  void Record();

  std::unique_ptr<PendingFile> file_;
  std::string record_path_;
  PartialRecord record_;  // Written and Extents: what the record on disk says
  int64_t from_ = 0;
  std::vector<ByteRange> kept_;  // what the earlier run left beyond from_
  // What is written and whole by now: the prefix, and the ranges beyond it
  // (sorted, merged where they touch).
  int64_t reached_ = 0;
  std::vector<ByteRange> whole_;
  int64_t recorded_ = 0;  // Covered() when last recorded
  RecordCadence cadence_;
  RecordCadence::Clock::time_point recorded_at_;  // when last recorded, or opened
  int records_written_ = 0;
  bool done_ = false;
};

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_PARTIALDOWNLOAD_H_
