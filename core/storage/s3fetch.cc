// Fetching objects into local files. Each fetch takes every byte of the
// object from the network once: a small object as one stream that writes
// the file and feeds its digests from the same bytes, a large one as ranges
// written at their offsets and digested from the written file in order
// (rangedfetch.h). The file takes its final name only once the fetch is
// complete and its checks have passed (see PendingFile), so a file that was
// there before stays as it was until then. A small object's failed fetch
// leaves nothing; a large one's by FetchToFile keeps its whole ranges in a
// partial file that the next fetch of the same object continues
// (partialdownload.h).
//
// The three fetches take one path (fetchBody) and differ in what they ask
// of it (FetchWay): FetchToFile proves the bytes, FetchToFileWithoutChecksum
// only copies them, FetchAndCalculateSha256 takes their SHA-256, into a
// file or none.
//
// Opening a body is one call of the S3 client, which makes its own few
// attempts; a copy is never repeated here, since a body's failure sticks.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/storage/multipartetag.h"
#include "core/storage/partialdownload.h"
#include "core/storage/rangedfetch.h"
#include "core/storage/s3client.h"
#include "core/storage/s3fetchproof.h"
#include "core/storage/transferprogress.h"
#include "platform/crc64nvme.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/pendingfile.h"
#include "platform/s3/encryption.h"
#include "platform/s3/object_body.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw {
namespace {

using Body = std::unique_ptr<s3::ObjectReader>;

// Asks the service for the object's full-object checksum with its body.
const s3::HeaderList kChecksumMode = {{"x-amz-checksum-mode", "ENABLED"}};

// The ranges a large object comes in; a client whose transfers run beside
// others' takes the further connections from the run's budget.
RangePlan rangePlanOf(const S3Client& client) {
  RangePlan plan = DefaultRangePlan();
  if (client.SharesConnections()) {
    plan.budget = client.Connections.get();
  }
  return plan;
}

Result<Body> openBody(S3Client& client, const std::string& bucketName, const std::string& key) {
  return client.S3.GetBucket(bucketName).GetObject(key, kChecksumMode);
}

// The object's size as a HEAD request gives it, for a fetch that was not
// handed its listed size. A reply without a length ends when its
// connection ends, and one that announces less than the object is not the
// object: without the size, either would pass for whole.
Result<int64_t> objectSize(S3Client& client, const std::string& bucketName,
                           const std::string& key) {
  Result<s3::Response> head = client.Head(bucketName, key);
  const int64_t length = head.ok() ? head->ContentLength() : -1;
  if (length < 0) {
    return Errorf("the size of %s/%s is unknown: %v", bucketName, key,
                  head.ok() ? Error::New("no Content-Length") : head.error());
  }
  return length;
}

// Copies the body of an object of `size` bytes into `file` (when given) and
// `digests`: a large one as ranges on several connections by `plan` (see
// rangedfetch.h), else as one stream. The digests of a ranged copy read the
// bytes back from the file, so without a file the copy is one stream.
Error copyBody(S3Client& client, const std::string& bucketName, const std::string& key,
               int64_t size, Body body, PendingFile* file, std::vector<io::Writer*> digests,
               int64_t* copied, const RangePlan& plan, const RangedProgress& progress = {}) {
  if (file != nullptr && CanFetchAsRanges(plan, size, *body)) {
    io::MultiWriter inOrder(digests);
    // Without digests the written bytes need not be read back.
    Result<int64_t> n = FetchRanges(client.S3.GetBucket(bucketName), key, size, std::move(body),
                                    *file, digests.empty() ? nullptr : &inOrder, plan, progress);
    *copied = n.ok() ? n.value() : 0;
    return n.ok() ? Error() : n.error();
  }
  std::vector<io::Writer*> writers;
  if (file != nullptr) {
    writers.push_back(file);
  }
  writers.insert(writers.end(), digests.begin(), digests.end());
  io::MultiWriter sink(writers);
  *copied = 0;
  Result<int64_t> n = io::Copy(sink, *body, copied);
  return n.ok() ? Error() : n.error();
}

// Creates the directory of the file `path` with its parents (0755).
Error makeDirectoryFor(const std::string& path) {
  std::string dir = filepath::Dir(path);
  if (Error err = fs::MkdirAll(dir, 0755); err.failed()) {
    return Errorf("Could not create directory %s to download file into: %v", dir, err);
  }
  return {};
}

// Creates the file's directory and the file's temporary stand-in, which
// takes the final name once the fetch has been verified.
Result<std::unique_ptr<PendingFile>> makeFile(const std::string& path) {
  if (Error err = makeDirectoryFor(path); err.failed()) {
    return err;
  }
  Result<std::unique_ptr<PendingFile>> file = PendingFile::Create(path);
  if (!file.ok()) {
    // Its error number stays: a full disk is told apart by it.
    return file.error().Prefixed(Sprintf("Could not create local file %s: ", path));
  }
  return file;
}

FetchResult newFetchResult(const std::string& bucketName, const S3Key& key,
                           const std::string& path) {
  FetchResult result;
  result.BucketName = bucketName;
  result.Key = key.Key;
  result.LocalFile = path;
  result.RemoteMd5 = s3::BareEtag(key.ETag);
  result.Retry = true;
  return result;
}

void failMismatch(FetchResult& result, const std::string& message) {
  result.Fail(Error::New(ErrorKind::kMismatch, message));
  result.Retry = false;
}

// Adds `note` to the end of the fetch's failure.
void addToFailure(FetchResult& result, const std::string& note) {
  result.Fail(result.Failure.Retold(result.ErrorMessage + note));
}

// What one fetch proves, where its bytes go, what rides along, and what its
// failures say. Every fetch takes the same path (fetchBody); FetchToFile
// proves the bytes, the plain copies only copy them.
struct FetchWay {
  bool prove = true;        // by what the service gives (FetchChecks)
  bool toFile = true;       // else the bytes are only digested, and no file is made
  bool withSha256 = false;  // LocalSha256, in the same pass
  // Put before the cause of a failure: of the first reply (not the
  // object's), of the copy or of the file taking its name, and of a copy
  // of another size than the object's.
  std::string replyFailed;
  std::string copyFailed;
  std::string countFailed;
};

// FetchToFile's: proven, into the file, with its texts.
FetchWay provenWay(const std::string& bucketName, const std::string& key, bool withSha256) {
  return FetchWay{true, true, withSha256, Sprintf("Error retrieving file %s/%s: ", bucketName, key),
                  "Error copying file from restoration bucket: ",
                  "While downloading from receiving bucket, "};
}

// A plain copy's: not proven, every failure told after `failed`.
FetchWay unprovenWay(const std::string& failed, bool toFile, bool withSha256) {
  return FetchWay{false, toFile, withSha256, failed, failed, failed};
}

// A first reply that announces another size than the object's is not the
// object (or not all of it), whatever its body holds.
Error checkFirstReply(const S3Key& key, const s3::ObjectReader& body) {
  if (body.size() >= 0 && body.size() != key.Size) {
    return Error::New(ErrorKind::kMismatch,
                      Sprintf("the reply announces %d bytes, but the object has %d", body.size(),
                              key.Size));
  }
  return {};
}

// Where one fetch writes: the partial file of a large object (kept for
// a later run when the fetch fails), else a temporary file removed then.
struct Target {
  std::unique_ptr<PartialDownload> partial;
  std::unique_ptr<PendingFile> temporary;

  PendingFile& file() { return temporary ? *temporary : partial->file(); }

  // Writes to a temporary file instead: the object does not come as ranges.
  Error UseTemporary(const std::string& path) {
    if (partial) {
      partial->Discard();
      partial.reset();
    }
    Result<std::unique_ptr<PendingFile>> made = makeFile(path);
    if (!made.ok()) return made.error();
    temporary = std::move(made).value();
    return {};
  }

  RangedProgress Progress() {
    RangedProgress progress;
    if (partial) {
      progress.from = partial->resume_from();
      progress.kept = partial->kept_extents();
      progress.reached = [p = partial.get()](int64_t bytes) { p->Reached(bytes); };
      progress.whole = [p = partial.get()](const ByteRange& r) { p->Whole(r); };
    }
    return progress;
  }

  // The file must hold the object's `size` bytes, no more.
  Error Commit(int64_t size) { return temporary ? temporary->Commit(size) : partial->Commit(); }
  void Discard() {
    if (temporary) temporary->Discard();
    if (partial) partial->Discard();
  }
};

// Opens the partial file of the large object `key` for `target`: what an
// earlier run left of this very object, else an empty one (a stale one is
// removed).
Error openPartial(Target& target, const std::string& bucketName, const S3Key& key,
                  const std::string& path) {
  if (Error err = makeDirectoryFor(path); err.failed()) {
    return err;
  }
  PartialRecord object{bucketName, key.Key, key.ETag, key.Size, 0, {}};
  Result<std::unique_ptr<PartialDownload>> partial = PartialDownload::Open(path, object);
  if (!partial.ok()) {
    return Errorf("Could not create local file %s: %v", path, partial.error());
  }
  target.partial = std::move(partial).value();
  return {};
}

// Clears what runs that ended early left beside `path`, and opens the
// partial file for an object that comes as ranges; for a smaller one,
// removes what an earlier run kept of a larger version.
Error prepareTarget(Target& target, const std::string& bucketName, const S3Key& key,
                    const std::string& path, const RangePlan& plan) {
  RemoveLeftoverTemporaries(path);
  if (!FetchesAsRanges(plan, key.Size)) {
    DiscardPartial(path);
    return {};
  }
  return openPartial(target, bucketName, key, path);
}

// A failed copy: the partial file's whole ranges are kept for the next run
// (and the message says so), unless the bytes proved to be another object's.
void failCopy(FetchResult& result, const S3Key& key, Target& target, const Error& err,
              const FetchWay& way) {
  result.Fail(err.Prefixed(way.copyFailed));
  if (!target.partial) return;
  if (err.kind() == ErrorKind::kMismatch) {
    target.partial->Discard();
    return;
  }
  if (const int64_t kept = target.partial->Keep(); kept > 0) {
    addToFailure(result, Sprintf(" (%d of %d bytes are kept in %s; the same download run "
                                 "again fetches only the rest)",
                                 kept, key.Size, target.partial->partial_path()));
  }
}

// Whether parts of these sizes are all alike but the last, which is no
// longer.
bool allAlike(const std::vector<int64_t>& sizes) {
  return std::all_of(sizes.begin(), sizes.end() - 1, [&](int64_t s) { return s == sizes[0]; }) &&
         sizes.back() <= sizes[0];
}

// The multipart ETag of `key` from its parts' true sizes, as the service
// tells them: taken from the pass when they are alike and that size was
// tried, else worked out from the file read back.
std::optional<std::string> etagOfEveryPart(S3Client& client, const std::string& bucketName,
                                           const S3Key& key, Target& target,
                                           const FetchChecks& checks) {
  const std::optional<int64_t> parts = MultipartEtagParts(s3::BareEtag(key.ETag));
  if (!parts) return std::nullopt;
  std::optional<std::vector<int64_t>> sizes =
      AskEveryPartSize(client.S3.GetBucket(bucketName), key, *parts, checks.first_part().length,
                       DefaultRangePlan().concurrency);
  if (!sizes) return std::nullopt;
  if (allAlike(*sizes)) {
    if (std::optional<std::string> tried = checks.TriedEtag(sizes->front())) return tried;
  }
  return MultipartEtagOfFile(target.file(), key.Size, *sizes);
}

// Settles the fetch whose copy ended with `err`: the file (if any) takes its
// final name only when the copy came whole and every check (if any) passed.
void finish(S3Client& client, FetchResult& result, const S3Key& key, Target& target,
            FetchChecks* checks, const FetchWay& way, Error err) {
  if (err.failed()) {
    return failCopy(result, key, target, err, way);
  }
  if (checks != nullptr) {
    checks->Settle(result, [&] {
      return etagOfEveryPart(client, result.BucketName, key, target, *checks);
    });
  }
  if (!result.ErrorMessage.empty()) {
    if (target.partial && target.partial->continues()) {
      // The kept bytes were part of what failed: they, not the bucket, may
      // be at fault, and a fresh download may well pass.
      addToFailure(result, Sprintf(" (%d of its bytes were kept in %s by an earlier run; they "
                                   "are removed, and the same download run again fetches the "
                                   "whole object)",
                                   target.partial->kept_bytes(), target.partial->partial_path()));
      result.Retry = true;
    }
    target.Discard();  // bytes that are not the object's are worth nothing
    return;
  }
  if (!way.toFile) return;
  if (Error committed = target.Commit(key.Size); committed.failed()) {
    result.Fail(committed.Prefixed(way.copyFailed));
    if (committed.kind() == ErrorKind::kMismatch) {
      target.Discard();  // written to by another: no longer what was proven
    }
  }
}

// Continues the partial file an earlier run left of `key`. The object's
// checks come from a HEAD, which must still show the listed version; the
// kept bytes are read back for the digests beside the fetch of the rest.
void continueFetch(S3Client& client, FetchResult& result, const S3Key& key, Target& target,
                   const FirstPart& first, const FetchWay& way, const RangePlan& plan) {
  Result<s3::Response> head = client.S3.GetBucket(result.BucketName).Head(key.Key, kChecksumMode);
  if (!head.ok()) {
    result.Fail(head.error().Prefixed(way.replyFailed));
    target.partial->Keep();
    return;
  }
  if (s3::BareEtag(head->Header("Etag")) != result.RemoteMd5 ||
      head->ContentLength() != key.Size) {
    target.partial->Discard();  // replaced since it was listed
    failMismatch(result, Sprintf("Error retrieving file %s/%s: the object changed since it was "
                                 "listed", result.BucketName, key.Key));
    result.Retry = true;
    return;
  }
  FetchChecks checks(key, head.value(), first, way.withSha256);
  TransferProgress progress(key.Key, key.Size - target.partial->kept_bytes());
  Result<int64_t> copied =
      ContinueRanges(client.S3.GetBucket(result.BucketName), key.Key, key.Size, key.ETag,
                     target.file(), &checks.Writer(), plan, target.Progress());
  finish(client, result, key, target, &checks, way, copied.ok() ? Error() : copied.error());
}

// The one way every fetch takes the opened body of `key`: the first reply
// must announce the object's size; the bytes go in one pass to the target's
// file (when the fetch has one; a large object's as ranges) and to the
// digests; a body cut short is continued where it stopped, and the copy must
// come to the object's size. Then the fetch is settled (finish).
void fetchBody(S3Client& client, FetchResult& result, const S3Key& key, Target& target,
               Body body, const FirstPart& first, const FetchWay& way, const RangePlan& plan) {
  if (Error err = checkFirstReply(key, *body); err.failed()) {
    return result.Fail(err.Prefixed(way.replyFailed));
  }
  if (way.toFile && !target.temporary &&
      !(target.partial && CanFetchAsRanges(plan, key.Size, *body))) {
    if (Error err = target.UseTemporary(result.LocalFile); err.failed()) {
      return result.Fail(err);
    }
  }
  body->ExpectSize(key.Size);
  std::optional<FetchChecks> checks;
  std::optional<Digest> sha256;
  std::vector<io::Writer*> digests;
  if (way.prove) {
    digests.push_back(&checks.emplace(key, body->response(), first, way.withSha256).Writer());
  } else if (way.withSha256) {
    digests.push_back(&sha256.emplace(DigestAlgorithm::kSha256));
  }
  TransferProgress progress(key.Key, key.Size);
  int64_t copied = 0;
  Error err = copyBody(client, result.BucketName, key.Key, key.Size, std::move(body),
                       way.toFile ? &target.file() : nullptr, std::move(digests), &copied, plan,
                       target.Progress());
  if (err.ok() && copied != key.Size) {
    return result.Fail(Error::New(ErrorKind::kTransient,
                                  Sprintf("%scopied only %d of %d bytes for %s", way.countFailed,
                                          copied, key.Size, key.Key)));
  }
  if (err.ok() && sha256) result.LocalSha256 = sha256->FinishHex();
  finish(client, result, key, target, checks ? &*checks : nullptr, way, std::move(err));
}

// Fetches the object `key`, whose body is open, into `target` (its file
// made already, or none) by the one fetch path, without proving it. The
// size it must come to is a HEAD's, learnt first, so that a body without a
// length that ends early is continued, not taken as whole.
FetchResult fetchUnproven(S3Client& client, const std::string& bucketName,
                          const std::string& key, const std::string& path, Body body,
                          Target& target, const FetchWay& way) {
  S3Key object{key, "", 0, body->etag(), "", {}};
  FetchResult result = newFetchResult(bucketName, object, path);
  Result<int64_t> size = objectSize(client, bucketName, key);
  if (!size.ok()) {
    result.Fail(size.error().Prefixed(way.copyFailed));
    return result;
  }
  object.Size = size.value();
  fetchBody(client, result, object, target, std::move(body), FirstPart{}, way,
            rangePlanOf(client));
  return result;
}

}  // namespace

FetchResult S3Client::FetchToFile(const std::string& bucketName, const S3Key& key,
                                  const std::string& path, bool withSha256) {
  FetchResult result = newFetchResult(bucketName, key, path);
  const FetchWay way = provenWay(bucketName, key.Key, withSha256);
  FirstPart first;
  if (std::optional<int64_t> parts = MultipartEtagParts(result.RemoteMd5)) {
    Result<FirstPart> found = AskFirstPart(S3.GetBucket(bucketName), key, *parts);
    if (!found.ok()) {
      result.Fail(found.error().Prefixed(way.replyFailed));
      return result;
    }
    first = found.value();
  }
  Target target;
  const RangePlan plan = rangePlanOf(*this);
  if (Error err = prepareTarget(target, bucketName, key, path, plan); err.failed()) {
    result.Fail(err);
    return result;
  }
  if (target.partial && target.partial->continues()) {
    continueFetch(*this, result, key, target, first, way, plan);
    return result;
  }
  Result<Body> body = openBody(*this, bucketName, key.Key);
  if (!body.ok()) {
    result.Fail(body.error().Prefixed(way.replyFailed));
    result.Retry = body.error().kind() != ErrorKind::kNotFound;
    return result;
  }
  fetchBody(*this, result, key, target, std::move(body).value(), first, way, plan);
  return result;
}

Error S3Client::FetchToFileWithoutChecksum(const std::string& bucketName, const std::string& key,
                                           const std::string& localPath) {
  Result<Body> body = openBody(*this, bucketName, key);
  if (!body.ok()) {
    return Errorf("Error retrieving file from %s/%s: %v", bucketName, key, body.error());
  }
  Target target;
  if (Error err = target.UseTemporary(localPath); err.failed()) {
    return err;
  }
  const FetchWay way =
      unprovenWay(Sprintf("Error while copying %s from S3 to %s: ", key, localPath), true, false);
  return fetchUnproven(*this, bucketName, key, localPath, std::move(body).value(), target, way)
      .Failure;
}

Error S3Client::FetchAndCalculateSha256(FixityResult* fixityResult, const std::string& localPath) {
  if (fixityResult == nullptr) {
    return Error::New("Param fixityResult cannot be nil");
  }
  if (fixityResult->GenericFile == nullptr) {
    return Error::New("FixityResult.GenericFile cannot be nil");
  }
  Result<FixityResult::BucketKey> where = fixityResult->BucketAndKey();
  if (!where.ok()) {
    fixityResult->Retry = false;
    return Error::New(fixityResult->ErrorMessage);
  }
  Result<Body> body = openBody(*this, where->bucket, where->key);
  if (!body.ok()) {
    fixityResult->ErrorMessage =
        Sprintf("Error retrieving file from receiving bucket: %v", body.error());
    if (body.error().kind() == ErrorKind::kNotFound) {
      fixityResult->S3FileExists = false;
      fixityResult->Retry = false;
    }
    return Error::New(fixityResult->ErrorMessage);
  }
  fixityResult->S3FileExists = true;
  // Without a local path no file is made: the bytes go to the digest alone.
  Target target;
  if (!localPath.empty()) {
    if (Error err = target.UseTemporary(localPath); err.failed()) {
      return err;
    }
  }
  const FetchWay way = unprovenWay("Error calculating SHA256 checksum from S3 data stream: ",
                                   !localPath.empty(), true);
  FetchResult fetched = fetchUnproven(*this, where->bucket, where->key, localPath,
                                      std::move(body).value(), target, way);
  if (fetched.Failure.failed()) {
    fixityResult->ErrorMessage = fetched.ErrorMessage;
    fixityResult->Retry = true;
    return fetched.Failure;
  }
  fixityResult->Sha256 = fetched.LocalSha256;
  return {};
}

FetchResult S3Client::FetchURLToFile(const std::string& url, const std::string& localPath) {
  BucketAndKeyParts parts = BucketNameAndKey(url);
  Result<S3Key> key = GetKey(parts.bucket, parts.key);
  if (!key.ok()) {
    FetchResult failed;
    failed.Fail(Errorf("Could not get key info for %s: %v", url, key.error()));
    failed.Retry = false;
    return failed;
  }
  return FetchToFile(parts.bucket, key.value(), localPath);
}

}  // namespace qrw
