// Saving local files as objects: in one request, or as a multipart upload
// (continuing an unfinished one of the same key when its parts hold the
// file's bytes) whose object is proven and metadata confirmed afterwards.

#include <optional>
#include <ostream>

#include "core/storage/s3client.h"
#include "core/storage/transferprogress.h"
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

s3::Options toClientOptions(const S3Options& options) {
  s3::Options out;
  out.content_md5 = options.ContentMD5;
  if (options.Meta) {
    out.meta = *options.Meta;
  }
  return out;
}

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
// starts anew, as it would without them.
std::vector<s3::Upload> listUnfinished(const s3::Bucket& bucket, const std::string& key) {
  Result<std::vector<s3::Upload>> uploads = bucket.ListUploads(key);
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

// The newest unfinished upload of the key with the parts of it that hold
// the bytes of this file of `size` bytes, to be continued; nothing when there is none, or when
// its parts cannot be read (the upload then starts anew). When a part does
// not match, the file has changed since: that upload is aborted, on a line
// of its own, and the file is sent anew.
Result<Continued> findContinued(const s3::Bucket& bucket, const std::string& key,
                                const io::File& file, int64_t size, int64_t chunkSize,
                                const std::vector<s3::Upload>& unfinished, std::ostream* notices) {
  if (unfinished.empty()) {
    return Continued{};
  }
  s3::Multi multi = bucket.ContinueMulti(newest(unfinished));
  Result<std::vector<s3::Part>> listed = multi.ListParts();
  if (!listed.ok()) {
    note(notices, Sprintf("[INFO]  Cannot read the stored parts of the unfinished upload of "
                          "'%s' (%v): sending the file anew.\n",
                          key, listed.error()));
    return Continued{};
  }
  Result<std::vector<s3::Part>> matched = s3::MatchStoredParts(file, chunkSize, listed.value());
  if (matched.ok()) {
    note(notices, Sprintf("[INFO]  Continuing the unfinished upload of '%s': %d of %d parts are "
                          "stored.\n",
                          key, matched->size(), s3::PartCount(size, chunkSize)));
    return Continued{multi, std::move(matched).value()};
  }
  if (matched.error().kind() != ErrorKind::kMismatch) {
    return matched.error();  // the local file could not be read
  }
  Error aborted = multi.Abort();
  note(notices, Sprintf("[INFO]  The unfinished upload of '%s' does not hold this file's bytes "
                        "(%v), so the file has changed since: %s, and the file is sent anew.\n",
                        key, matched.error(),
                        aborted ? Sprintf("aborting that upload failed (%v)", aborted)
                                : std::string("that upload was aborted")));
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
    if (err && err.kind() != ErrorKind::kNotFound) {
      note(notices, Sprintf("[INFO]  Aborting an older unfinished upload of '%s' failed: %v\n",
                            upload.key, err));
    }
  }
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
                                       int64_t byteCount, const S3Options& options) {
  s3::Bucket bucket = S3.GetBucket(bucketName);
  TransferProgress progress(fileName, byteCount);
  if (Error err = bucket.PutReader(fileName, reader, byteCount, contentType, kAccessPolicy,
                                   toClientOptions(options))) {
    return Errorf("Error saving file '%s' to bucket '%s': %v", fileName, bucketName, err);
  }
  return ObjectURL(bucketName, fileName);
}

Result<std::string> S3Client::SaveLargeFileToS3(const std::string& bucketName,
                                                const std::string& fileName,
                                                const std::string& contentType,
                                                const io::File& reader, int64_t byteCount,
                                                const S3Options& options, int64_t chunkSize,
                                                std::ostream* notices) {
  (void)byteCount;  // the file's own size counts
  const Result<int64_t> currentSize = reader.Size();
  if (!currentSize.ok()) {
    return currentSize.error();
  }
  const int64_t size = currentSize.value();
  s3::Bucket bucket = S3.GetBucket(bucketName);
  const std::vector<s3::Upload> unfinished = listUnfinished(bucket, fileName);
  Result<Continued> continued =
      findContinued(bucket, fileName, reader, size, chunkSize, unfinished, notices);
  if (!continued.ok()) {
    return continued.error();
  }
  std::optional<s3::Multi> multi = continued->multi;
  if (!multi) {
    Result<s3::Multi> started =
        bucket.InitMulti(fileName, contentType, kAccessPolicy, toClientOptions(options));
    if (!started.ok()) {
      return started.error();
    }
    multi = std::move(started).value();
  }
  std::vector<s3::Part> parts = std::move(continued->parts);
  Error sent = [&] {
    TransferProgress progress(fileName, size - storedBytes(parts));
    return multi->PutMissing(reader, chunkSize, &parts);
  }();
  const int64_t count = s3::PartCount(size, chunkSize);
  if (sent) {
    return keptForLater(Sprintf("Multipart put failed with error %v while uploading a part", sent),
                        sent.kind(), parts.size(), count);
  }
  std::string completedEtag;
  if (Error completeErr = multi->Complete(parts, &completedEtag)) {
    // An upload the service no longer has keeps nothing to continue.
    if (completeErr.kind() == ErrorKind::kNotFound) {
      return completeErr;
    }
    return keptForLater(
        Sprintf("Multipart put failed in 'complete' stage with error %v", completeErr),
        completeErr.kind(), parts.size(), count);
  }
  return confirmUpload(bucket, fileName, options, parts, completedEtag, unfinished,
                       multi->upload_id(), notices);
}

Result<std::string> S3Client::confirmUpload(const s3::Bucket& bucket, const std::string& fileName,
                                            const S3Options& options,
                                            const std::vector<s3::Part>& parts,
                                            const std::string& completedEtag,
                                            const std::vector<s3::Upload>& unfinished,
                                            const std::string& completedId,
                                            std::ostream* notices) {
  Result<s3::Response> head = bucket.Head(fileName);
  if (!head.ok()) {
    return Errorf("Files were uploaded to S3, but attempt to confirm metadata returned this "
                  "error: %v",
                  head.error());
  }
  if (Error unproven = proveUpload(bucket.name(), fileName, head.value(), parts, completedEtag)) {
    return unproven;
  }
  abortOthers(bucket, unfinished, completedId, notices);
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
