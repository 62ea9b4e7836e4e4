// A large download that continues across runs.
//
// A fetch that comes as ranges (rangedfetch.h) writes into a file of a fixed
// hidden name beside its final path, ".NAME.qrw-partial", and keeps beside
// it a small record, ".NAME.qrw-partial.json": the object it holds (bucket,
// key, ETag, size) and how many leading bytes of it are written and whole.
// The record is only ever moved forward over bytes that have been flushed
// to disk, and it is replaced in one rename, so after any crash it claims no
// more than the file holds.
//
// A fetch that fails or is interrupted leaves both. The next fetch of the
// same object (same bucket, key, ETag and size) continues after the recorded
// bytes; anything else found under these names (a record that does not
// parse, or names another object or version, a file shorter than its record
// says) is stale: removed, and the fetch starts over. Deleting the two files
// throws a partial download away.
//
// While a run writes the partial file it holds a lock on it (flock), so a
// second run of the same name beside it fails at once instead of writing
// the same file.
#ifndef QRW_CORE_PARTIALDOWNLOAD_H_
#define QRW_CORE_PARTIALDOWNLOAD_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/pendingfile.h"
#include "platform/error.h"

namespace qrw {

struct PartialRecord {
  std::string Bucket;
  std::string Key;
  std::string ETag;  // as listed, quotes included
  int64_t Size = 0;
  int64_t Written = 0;  // leading bytes written, flushed and whole

  // Same bucket, key, ETag and size.
  bool SameObject(const PartialRecord& other) const;
};

// ".NAME.qrw-partial" and ".NAME.qrw-partial.json" beside `path`.
std::string PartialFilePath(const std::string& path);
std::string PartialRecordPath(const std::string& path);

// The record at `record_path`; an error when it is missing, is not a regular
// file, or is not a record (bad JSON, a field missing or of another type,
// sizes out of order).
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

class PartialDownload {
 public:
  // The partial file for fetching `object` (Written is not used) into
  // `path`, whose folder must exist: what an earlier run left of the same
  // object, to be continued, or else an empty one.
  static Result<std::unique_ptr<PartialDownload>> Open(const std::string& path,
                                                       const PartialRecord& object);

  // Destroyed without Commit or Discard, it keeps what it reached (Keep).
  ~PartialDownload();
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // The leading bytes the file holds from an earlier run.
  int64_t resume_from() const { return from_; }
  PendingFile& file() { return *file_; }
  const std::string& partial_path() const { return file_->temporary_path(); }

  // Empties the file and removes its record: the fetch starts over.
  Error Restart();
  // Told that the first `bytes` bytes are written and whole; flushes them
  // and moves the record forward every so often.
  void Reached(int64_t bytes);
  // Flushes and records what was reached, and leaves both files for a
  // later run; returns the bytes kept. With nothing reached, removes both
  // and returns 0.
  int64_t Keep();

  // The file takes its final name; the record goes.
  Error Commit();
  // Removes the file and its record.
  void Discard();

 private:
  PartialDownload(std::unique_ptr<PendingFile> file, std::string record_path,
                  PartialRecord record);
  void Record(int64_t bytes);

  std::unique_ptr<PendingFile> file_;
  std::string record_path_;
  PartialRecord record_;  // Written: what the record on disk says
  int64_t from_ = 0;
  int64_t reached_ = 0;
  int64_t step_ = 0;  // bytes between records
  bool done_ = false;
};

}  // namespace qrw

#endif  // QRW_CORE_PARTIALDOWNLOAD_H_
