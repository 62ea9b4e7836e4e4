// A multipart upload in progress, started or found again through its
// bucket (Bucket::InitMulti, Bucket::ListUploads, Bucket::ContinueMulti in
// session.h), and the check of the parts an unfinished one holds against
// the local file. multipart_upload.cc starts, sends, completes and aborts;
// multipart.cc finds uploads and their parts again.
#ifndef QRW_PLATFORM_S3_MULTIPART_H_
#define QRW_PLATFORM_S3_MULTIPART_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/s3/connection_budget.h"
#include "platform/s3/parts.h"
#include "platform/s3/session.h"

namespace qrw::s3 {

// Of the parts an unfinished upload holds (Multi::ListParts), those that
// hold this file's bytes: each must have the size that its number has in
// the file's layout in parts of `part_size` bytes, and an ETag that is the
// MD5 of the same bytes of the file, read here (up to `concurrency` parts at
// once) and never sent. The matching parts come back in order with their
// MD5s; the first that does not match (a number past the layout, another
// size or another ETag) is an error of kind kMismatch that names it. An
// upload whose part ETags are no MD5s (a bucket encrypted with a KMS key)
// never matches. An interrupt stops the check with its error.
Result<std::vector<Part>> MatchStoredParts(const io::File& file, int64_t part_size,
                                           const std::vector<Part>& stored,
                                           int concurrency = MaxConcurrencyFromEnvironment());

// A multipart upload in progress.
class Multi {
 public:
  const std::string& key() const { return key_; }
  const std::string& upload_id() const { return upload_id_; }

  // Sends the whole file as parts of `part_size` bytes (the last one
  // shorter), up to `concurrency` at once, each on a connection of its own,
  // read straight from its offset and repeated on its own after a transient
  // failure. Every part carries its Content-MD5, taken in a pass over its
  // bytes made while the part before it on the same connection is sent.
  // The first failure stops the others (within about a second) and is
  // returned. The parts come back in order. A layout of more than
  // kMaxParts parts is refused before anything is sent.
  Result<std::vector<Part>> PutAll(const io::File& file, int64_t part_size,
                                   int concurrency = MaxConcurrencyFromEnvironment()) const;
  // As PutAll, for the parts whose numbers `*parts` lacks (those of an
  // earlier run that the service holds, see MatchStoredParts). On return
  // *parts holds every part stored, in order: all of them after success,
  // and after a failure those stored before and those sent until it.
  // `after_part` (when given) runs after each part is stored, on the
  // thread that sent it: its error stops the upload as a failed part does.
  //
  // With a `budget` (the run's, shared with the other transfers under way),
  // the first connection is the one the caller holds a slot for; every
  // further one takes a slot of the budget before it takes a part, gives
  // up once no part is left to take or the upload stops, and gives its
  // slot back, its connection closed, when it ends. So the upload never
  // waits for slots to go on, and gets as many as the others leave free.
  Error PutMissing(const io::File& file, int64_t part_size, std::vector<Part>* parts,
                   int concurrency = MaxConcurrencyFromEnvironment(),
                   const std::function<Error()>& after_part = nullptr,
                   ConnectionBudget* budget = nullptr) const;
  // The parts the service holds of this upload (ListParts, every page), in
  // its order, each with its number, ETag and size. Each page must move the
  // listing on (parts numbered past the marker, in order, and a next
  // marker past them), or the listing ends with an error. A reply that
  // names another upload or key, or a part numbered past `most`, is an
  // error of kind kMismatch: those parts cannot continue this file.
  Result<std::vector<Part>> ListParts(int64_t most = kMaxParts) const;
  // Completes the upload; *etag (when given) is the ETag the reply gives,
  // or "" when the reply of an attempt that completed it was lost (a
  // repeat then finds the upload gone, which passes: the caller proves the
  // object by a HEAD).
  Error Complete(const std::vector<Part>& parts, std::string* etag = nullptr) const;
  Error Abort() const;

 private:
  friend class Bucket;
  Multi(Bucket bucket, std::string key, std::string upload_id)
      : bucket_(std::move(bucket)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

  // Sends one part from the file through `bucket` (this upload's or a
  // detached handle of it), with the MD5 of its bytes.
  Result<Part> PutPart(const Bucket& bucket, const io::File& file, int number, int64_t offset,
                       int64_t length, const std::vector<uint8_t>& md5) const;
  // Runs `work` on `workers` threads, each with a detached handle that
  // stops once *stop is true; on this thread when there is one. With a
  // budget, each worker but the first runs only once it holds a slot of
  // it, and not at all when `nothing_left` (or *stop) turns true first.
  void RunWorkers(int workers, const std::shared_ptr<std::atomic<bool>>& stop,
                  ConnectionBudget* budget, const std::function<bool()>& nothing_left,
                  const std::function<void(const Bucket&)>& work) const;

  Bucket bucket_;
  std::string key_;
  std::string upload_id_;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_MULTIPART_H_
