// Saving local files as objects: in one request, or as a multipart upload
// (continuing an unfinished one of the same key when its parts hold the
// file's bytes) whose object is proven and metadata confirmed afterwards.
// A local file is held for the upload (platform/file_hold.h): locked
// against a second run, and failed when it changes while it is sent.

#include <optional>
#include <ostream>

#include "core/storage/s3client.h"
#include "core/storage/transferprogress.h"
#include "platform/file_hold.h"
#include "platform/printable.h"
#include "platform/s3/multipart.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr char kAccessPolicy[] = "private";

// An unfinished upload this run continues, and the parts of it that hold
// the file's bytes.
struct Continued {
  std::optional<s3::Multi> multi;
  std::vector<s3::Part> parts;
};

// The metadata a multipart upload confirms, in order: metadata key, reply
// header, text for the missing list.
struct ConfirmedMetadata {
  const char* key;
  const char* header;
  const char* missing;
};
constexpr ConfirmedMetadata kConfirmed[] = {
    {"institution", "X-Amz-Meta-Institution", "institution, "},
    {"bag", "X-Amz-Meta-Bag", "bag, "},
    {"bagpath", "X-Amz-Meta-Bagpath", "bagpath, "},
    {"md5", "X-Amz-Meta-Md5", "md5"},
};

// The bytes the parts hold.
int64_t storedBytes(const std::vector<s3::Part>& parts) {
  int64_t bytes = 0;
  for (const s3::Part& part : parts) {
    bytes += part.size;
  }
  return bytes;
}

// Whether the object a HEAD describes is the one this upload made: its size
// is the bytes sent, and its ETag the one these parts make, or the one the
// completion's reply gave (a service that gives multipart objects ETags of
// its own; an object encrypted with a key, whose ETag is no digest). A
// completion whose reply was lost, repeated, finds the upload gone; only
// this shows whether the object there is ours or an older one of the same
// name.
Error proveUpload(const std::string& bucketName, const std::string& key,
                  const s3::Response& head, const std::vector<s3::Part>& parts,
                  const std::string& completedEtag) {
  const int64_t sent = storedBytes(parts);
  const std::string made = s3::MultipartUploadEtag(parts);
  const std::string etag = head.Header("Etag");
  if (head.ContentLength() == sent && !etag.empty() &&
      (s3::BareEtag(etag) == s3::BareEtag(made) ||
       s3::BareEtag(etag) == s3::BareEtag(completedEtag))) {
    return {};
  }
  return Error::New(ErrorKind::kMismatch,
                    Sprintf("The upload of '%s' could not be proven: bucket '%s' holds an object "
                            "of %d bytes with ETag %s, where this upload sent %d bytes that make "
                            "the ETag %s",
                            key, bucketName, head.ContentLength(), etag.empty() ? "(none)" : etag,
                            sent, made));
}

void note(std::ostream* notices, const std::string& line) {
  if (notices != nullptr) {
    *notices << line << std::flush;
  }
}

// The error of an upload that stopped with its parts kept for the next run.
Error keptForLater(const std::string& failure, ErrorKind kind, size_t stored, int64_t count) {
  const bool ended = !failure.empty() && failure.back() == '.';
  return Error::New(kind, Sprintf("%s%s %d of %d parts are stored; running the same upload again "
                                  "continues it.",
                                  failure, ended ? "" : ".", stored, count));
}

// The unfinished uploads of exactly this key. A service that cannot list
// them (or refuses to) has nothing this run can continue: the upload then
// starts anew, as it would without them. When the service refuses the
// listing, a line says so: the promise that a rerun continues a stopped
// upload does not hold on such a service.
std::vector<s3::Upload> listUnfinished(const s3::Bucket& bucket, const std::string& key,
                                       std::ostream* notices) {
  Result<std::vector<s3::Upload>> uploads = bucket.ListUploads(key);
  if (!uploads.ok() && uploads.error().kind() == ErrorKind::kRefused) {
    note(notices, Sprintf("[INFO]  The upload of '%s' starts anew: this service cannot list "
                          "unfinished uploads (%v), so it cannot continue one, and an upload "
                          "that stops starts over when run again.\n",
                          PrintableName(key), uploads.error()));
  }
  return uploads.ok() ? std::move(uploads).value() : std::vector<s3::Upload>{};
}

// The newest of the uploads by the time it was started; of two started in
// the same second, the one listed later.
const s3::Upload& newest(const std::vector<s3::Upload>& uploads) {
  const s3::Upload* best = &uploads.front();
  for (const s3::Upload& upload : uploads) {
    if (upload.initiated >= best->initiated) {
      best = &upload;
    }
  }
  return *best;
}

// "that upload was aborted", after aborting it, or why it could not be.
std::string abortedText(const s3::Multi& multi) {
  Error aborted = multi.Abort();
  return aborted.failed() && aborted.kind() != ErrorKind::kNotFound
             ? Sprintf("aborting that upload failed (%v)", aborted)
             : std::string("that upload was aborted");
}

// The newest of the key's unfinished uploads, and its stored parts matched
// against the file of `count` parts: those that hold its bytes, or an error
// of kind kMismatch when they cannot continue it (foreign: the service lists
// parts that cannot be this upload's; else a part does not hold the file's
// bytes, so the file has changed since), another when the file cannot be
// read; listError when the parts cannot be listed. Changes nothing.
struct NewestMatch {
  s3::Multi multi;
  Error listError;
  Result<std::vector<s3::Part>> matched = std::vector<s3::Part>{};
  bool foreign = false;
};

NewestMatch matchNewest(const s3::Bucket& bucket, const std::vector<s3::Upload>& unfinished,
                        const io::File& file, int64_t chunkSize, int64_t count) {
  NewestMatch match{bucket.ContinueMulti(newest(unfinished)), Error()};
  Result<std::vector<s3::Part>> listed = match.multi.ListParts(count);
  if (listed.ok()) {
    match.matched = s3::MatchStoredParts(file, chunkSize, listed.value());
  } else if (listed.error().kind() == ErrorKind::kMismatch) {
    match.matched = listed.error();
    match.foreign = true;
  } else {
    match.listError = listed.error();
  }
  return match;
}

// The newest unfinished upload of the key with the parts of it that hold
// the bytes of this file of `size` bytes, to be continued; nothing when
// there is none, or when its parts cannot be read (the upload then starts
// anew). When a part does not match, the file has changed since, and when
// the service lists parts that cannot be this upload's (those of another
// upload, or past the file's parts), they cannot continue it: that upload
// is aborted, on a line of its own, and the file is sent anew.
Result<Continued> findContinued(const s3::Bucket& bucket, const std::string& key,
                                const io::File& file, int64_t size, int64_t chunkSize,
                                const std::vector<s3::Upload>& unfinished, std::ostream* notices) {
  if (unfinished.empty()) {
    return Continued{};
  }
  const int64_t count = s3::PartCount(size, chunkSize);
  NewestMatch match = matchNewest(bucket, unfinished, file, chunkSize, count);
  if (match.listError.failed()) {
    note(notices, Sprintf("[INFO]  Cannot read the stored parts of the unfinished upload of "
                          "'%s' (%v): sending the file anew.\n",
                          key, match.listError));
    return Continued{};
  }
  if (match.matched.ok()) {
    note(notices, Sprintf("[INFO]  Continuing the unfinished upload of '%s': %d of %d parts are "
                          "stored.\n",
                          key, match.matched->size(), count));
    return Continued{match.multi, std::move(match.matched).value()};
  }
  if (match.matched.error().kind() != ErrorKind::kMismatch) {
    return match.matched.error();  // the local file could not be read
  }
  if (match.foreign) {
    note(notices, Sprintf("[INFO]  The unfinished upload of '%s' cannot be continued (%v): %s, "
                          "and the file is sent anew.\n",
                          key, match.matched.error(), abortedText(match.multi)));
    return Continued{};
  }
  note(notices, Sprintf("[INFO]  The unfinished upload of '%s' does not hold this file's bytes "
                        "(%v), so the file has changed since: %s, and the file is sent anew.\n",
                        key, match.matched.error(), abortedText(match.multi)));
  return Continued{};
}

// After a proven upload, the key's other unfinished uploads hold parts
// that nothing will continue: they are aborted. One that cannot be is
// only noted, since the object itself is stored and proven.
void abortOthers(const s3::Bucket& bucket, const std::vector<s3::Upload>& unfinished,
                 const std::string& completedId, std::ostream* notices) {
  for (const s3::Upload& upload : unfinished) {
    if (upload.upload_id == completedId) {
      continue;
    }
    Error err = bucket.ContinueMulti(upload).Abort();
    if (err.failed() && err.kind() != ErrorKind::kNotFound) {
      note(notices, Sprintf("[INFO]  Aborting an older unfinished upload of '%s' failed: %v\n",
                            upload.key, err));
    }
  }
}

// The upload of a file that changed while it was sent is aborted: its
// parts hold bytes of no one version of the file.
Error abandonChanged(const s3::Multi& multi, const Error& changed) {
  Error aborted = multi.Abort();
  if (aborted.ok() || aborted.kind() == ErrorKind::kNotFound) {
    return changed;
  }
  return Error::New(changed.kind(),
                    Sprintf("%v; aborting its multipart upload failed (%v), so its parts stay in "
                            "the bucket until they are aborted",
                            changed, aborted));
}

// Completes the upload (*etag: the ETag its reply gives). A NoSuchUpload
// may answer a repeat of a completion that did complete, one the HTTP
// library sent again on its own after the connection was lost with the
// reply: when the bucket holds an object of the key, the proof that
// follows decides whether it is this upload's. A completion the service
// refuses would be refused again: the upload is aborted, and nothing is
// promised to the next run. Any other failure keeps the parts for it.
Error complete(const s3::Bucket& bucket, const s3::Multi& multi,
               const std::vector<s3::Part>& parts, int64_t count, std::string* etag,
               bool* refused) {
  Error err = multi.Complete(parts, etag);
  if (err.ok()) {
    return {};
  }
  if (err.kind() == ErrorKind::kNotFound) {
    Result<s3::Response> head = bucket.Head(multi.key());
    if (head.ok()) {
      return {};
    }
    if (head.error().kind() == ErrorKind::kNotFound) {
      return err;
    }
    return Error::New(head.error().kind(),
                      Sprintf("Multipart put failed in 'complete' stage with error %v, and "
                              "whether the object was stored could not be checked: %v",
                              err, head.error()));
  }
  if (err.kind() == ErrorKind::kRefused) {
    *refused = true;
    if (Error aborted = multi.Abort(); aborted.failed() && aborted.kind() != ErrorKind::kNotFound) {
      return Error::New(err.kind(), Sprintf("Multipart put failed in 'complete' stage with error "
                                            "%v and abort failed with error %v",
                                            err, aborted));
    }
    return Error::New(err.kind(),
                      Sprintf("Multipart put failed in 'complete' stage with error %v; the upload "
                              "was aborted",
                              err));
  }
  return keptForLater(Sprintf("Multipart put failed in 'complete' stage with error %v", err),
                      err.kind(), parts.size(), count);
}

// What one multipart save sends, and where.
struct Job {
  const s3::Bucket& bucket;
  const std::string& key;
  const std::string& contentType;
  const S3Options& options;
  const io::File& file;
  const FileHold& hold;
  int64_t size;
  int64_t chunkSize;
  std::ostream* notices;
  s3::ConnectionBudget& connections;  // the run's: the parts beyond the first take slots of it
};

// A completed upload: its id, its parts, and the ETag its completion gave.
struct Completed {
  std::string uploadId;
  std::vector<s3::Part> parts;
  std::string etag;
};

// Sends the parts `continued` lacks (all of them, on a new upload, when it
// continues none) and completes the upload. *refused: the service refused
// the completion (the upload is then aborted).
Result<Completed> sendMissing(const Job& job, Continued continued, bool* refused) {
  std::optional<s3::Multi> multi = continued.multi;
  if (!multi) {
    Result<s3::Multi> started = job.bucket.InitMulti(job.key, job.contentType, kAccessPolicy,
                                                     job.options);
    if (!started.ok()) {
      return started.error();
    }
    multi = std::move(started).value();
  }
  std::vector<s3::Part> parts = std::move(continued.parts);
  Error sent = [&] {
    TransferProgress progress(job.key, job.size - storedBytes(parts));
    // A change seen between parts stops the upload there.
    return multi->PutMissing(job.file, job.chunkSize, &parts, job.connections.slots(),
                             [&job] { return job.hold.Unchanged(); }, &job.connections);
  }();
  if (Error changed = job.hold.Unchanged(); changed.failed()) {
    return abandonChanged(*multi, changed);
  }
  const int64_t count = s3::PartCount(job.size, job.chunkSize);
  if (sent.failed()) {
    return keptForLater(Sprintf("Multipart put failed with error %v while uploading a part", sent),
                        sent.kind(), parts.size(), count);
  }
  Completed done{multi->upload_id(), std::move(parts), ""};
  if (Error err = complete(job.bucket, *multi, done.parts, count, &done.etag, refused);
      err.failed()) {
    return err;
  }
  return done;
}

// Sends the file, continuing the newest unfinished upload when its parts
// hold the file's bytes. A continued upload whose completion is refused
// held parts the service would not take, listed for it yet not its own: it
// has been aborted, and the file is sent anew, once, on a line of its own.
Result<Completed> sendAll(const Job& job, const std::vector<s3::Upload>& unfinished) {
  Result<Continued> continued = findContinued(job.bucket, job.key, job.file, job.size,
                                              job.chunkSize, unfinished, job.notices);
  if (!continued.ok()) {
    return continued.error();
  }
  const bool continuing = continued->multi.has_value();
  bool refused = false;
  Result<Completed> done = sendMissing(job, std::move(continued).value(), &refused);
  if (done.ok() || !refused || !continuing) {
    return done;
  }
  note(job.notices, Sprintf("[INFO]  The unfinished upload of '%s' could not be completed from "
                            "the parts listed for it (%v): the file is sent anew.\n",
                            job.key, done.error()));
  return sendMissing(job, Continued{}, &refused);
}

}  // namespace

S3Options MakeOptions(const std::string& md5sum, std::optional<S3Metadata> metadata) {
  S3Options options;
  if (!md5sum.empty()) {
    options.ContentMD5 = md5sum;
  }
  options.Meta = std::move(metadata);
  return options;
}

bool metadataMatches(const std::optional<S3Metadata>& metadata, const std::string& key,
                     const S3Metadata& s3headers, const std::string& headerName) {
  if (!metadata) {
    return true;
  }
  auto wanted = metadata->find(key);
  if (wanted == metadata->end()) {
    return true;
  }
  auto got = s3headers.find(headerName);
  return !wanted->second.empty() && got != s3headers.end() && !got->second.empty() &&
         wanted->second.front() == got->second.front();
}

Result<std::string> S3Client::SaveToS3(const std::string& bucketName, const std::string& fileName,
                                       const std::string& contentType, io::Reader& reader,
                                       int64_t byteCount, const S3Options& options,
                                       SavedObject* saved) {
  // A local file is held for the put: no other run sends it meanwhile, and a
  // change while it is sent fails it.
  std::optional<FileHold> hold;
  if (const auto* file = dynamic_cast<const io::File*>(&reader); file != nullptr) {
    Result<FileHold> taken = FileHold::Take(*file);
    if (!taken.ok()) {
      return taken.error();
    }
    hold.emplace(std::move(taken).value());
  }
  auto unchanged = [&hold] { return hold ? hold->Unchanged() : Error(); };
  s3::Bucket bucket = S3.GetBucket(bucketName);
  TransferProgress progress(fileName, byteCount);
  S3Options clientOptions = options;
  // A change seen before the last bytes go stops the put short, and the
  // service keeps nothing of it.
  clientOptions.BeforeEnd = unchanged;
  s3::Stored stored;
  Error err = bucket.PutReader(fileName, reader, byteCount, contentType, kAccessPolicy,
                               clientOptions, &stored);
  if (Error changed = unchanged(); changed.failed()) {
    return changed;
  }
  if (err.failed()) {
    return Errorf("Error saving file '%s' to bucket '%s': %v", fileName, bucketName, err);
  }
  if (saved != nullptr) {
    const bool proven = stored.etag == "\"" + stored.md5 + "\"";
    *saved = SavedObject{stored.etag, stored.md5, 1, byteCount,
                         proven ? Verification::kProvenByMd5 : Verification::kUnproven};
  }
  return ObjectURL(bucketName, fileName);
}

Result<std::string> S3Client::SaveLargeFileToS3(const std::string& bucketName,
                                                const std::string& fileName,
                                                const std::string& contentType,
                                                const io::File& reader, int64_t byteCount,
                                                const S3Options& options, int64_t chunkSize,
                                                std::ostream* notices, SavedObject* saved) {
  (void)byteCount;  // the file's own size counts
  Result<FileHold> hold = FileHold::Take(reader);
  if (!hold.ok()) {
    return hold.error();
  }
  const Result<int64_t> currentSize = reader.Size();
  if (!currentSize.ok()) {
    return currentSize.error();
  }
  const int64_t size = currentSize.value();
  if (size > s3::kMaxObjectSize) {
    return Error::New(ErrorKind::kRefused,
                      Sprintf("'%s' is %d bytes, more than the %d bytes (5 TiB) S3 keeps in one "
                              "object, so it was not sent",
                              reader.path(), size, s3::kMaxObjectSize));
  }
  chunkSize = s3::FittingPartSize(size, chunkSize);
  s3::Bucket bucket = S3.GetBucket(bucketName);
  const std::vector<s3::Upload> unfinished = listUnfinished(bucket, fileName, notices);
  const Job job{bucket, fileName,  contentType, options, reader, hold.value(),
                size,   chunkSize, notices,     *Connections};
  Result<Completed> done = sendAll(job, unfinished);
  if (!done.ok()) {
    return done.error();
  }
  return confirmUpload(bucket, fileName, options, done->parts, done->etag, unfinished,
                       done->uploadId, notices, saved);
}

Result<UnfinishedUpload> S3Client::FindUnfinishedUpload(const std::string& bucketName,
                                                        const std::string& fileName,
                                                        const io::File& reader,
                                                        int64_t chunkSize,
                                                        std::ostream* notices) {
  const Result<int64_t> size = reader.Size();
  if (!size.ok()) {
    return size.error();
  }
  s3::Bucket bucket = S3.GetBucket(bucketName);
  const std::vector<s3::Upload> unfinished = listUnfinished(bucket, fileName, notices);
  UnfinishedUpload found;
  if (unfinished.empty()) {
    return found;
  }
  found.Found = true;
  NewestMatch match =
      matchNewest(bucket, unfinished, reader, chunkSize, s3::PartCount(size.value(), chunkSize));
  if (match.listError.failed()) {
    found.WhyNot = Sprintf("its stored parts cannot be read: %v", match.listError);
  } else if (match.matched.ok()) {
    found.Continues = true;
    found.StoredParts = static_cast<int64_t>(match.matched->size());
  } else if (match.matched.error().kind() == ErrorKind::kMismatch) {
    found.Aborts = true;
    found.WhyNot = match.matched.error().message();
  } else {
    return match.matched.error();  // the local file could not be read
  }
  return found;
}

Result<std::string> S3Client::confirmUpload(const s3::Bucket& bucket, const std::string& fileName,
                                            const S3Options& options,
                                            const std::vector<s3::Part>& parts,
                                            const std::string& completedEtag,
                                            const std::vector<s3::Upload>& unfinished,
                                            const std::string& completedId,
                                            std::ostream* notices, SavedObject* saved) {
  Result<s3::Response> head = bucket.Head(fileName);
  if (!head.ok()) {
    return Errorf("Files were uploaded to S3, but attempt to confirm metadata returned this "
                  "error: %v",
                  head.error());
  }
  if (Error unproven = proveUpload(bucket.name(), fileName, head.value(), parts, completedEtag);
      unproven.failed()) {
    return unproven;
  }
  abortOthers(bucket, unfinished, completedId, notices);
  if (saved != nullptr) {
    const std::string etag = head->Header("Etag");
    const bool made = etag == s3::MultipartUploadEtag(parts);
    *saved = SavedObject{etag, "", static_cast<int64_t>(parts.size()),
                         parts.empty() ? 0 : parts.front().size,
                         made ? Verification::kProvenByMultipartEtag : Verification::kUnproven};
  }
  std::string missing;
  for (const ConfirmedMetadata& row : kConfirmed) {
    if (!metadataMatches(options.Meta, row.key, head->headers, row.header)) {
      missing += row.missing;
    }
  }
  if (!missing.empty()) {
    return Errorf("Multi-part upload succeeded, but S3 does not return the following metadata: %s",
                  missing);
  }
  return ObjectURL(bucket.name(), fileName);
}

}  // namespace qrw
