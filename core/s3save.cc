// Saving local files as objects: in one request, or as a multipart upload
// whose metadata is confirmed afterwards.

#include <sys/stat.h>

#include "core/s3client.h"
#include "core/transferprogress.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr char kAccessPolicy[] = "private";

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
  int64_t sent = 0;
  for (const s3::Part& part : parts) {
    sent += part.size;
  }
  const std::string made = s3::MultipartUploadEtag(parts);
  const std::string etag = head.Header("Etag");
  if (head.ContentLength() == sent && !etag.empty() &&
      (etag == made || etag == completedEtag)) {
    return {};
  }
  return Error::New(ErrorKind::kMismatch,
                    Sprintf("The upload of '%s' could not be proven: bucket '%s' holds an object "
                            "of %d bytes with ETag %s, where this upload sent %d bytes that make "
                            "the ETag %s",
                            key, bucketName, head.ContentLength(), etag.empty() ? "(none)" : etag,
                            sent, made));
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
                                                const S3Options& options, int64_t chunkSize) {
  s3::Bucket bucket = S3.GetBucket(bucketName);
  Result<s3::Multi> multi =
      bucket.InitMulti(fileName, contentType, kAccessPolicy, toClientOptions(options));
  if (!multi.ok()) {
    return multi.error();
  }
  Result<std::vector<s3::Part>> parts = [&] {
    TransferProgress progress(fileName, byteCount);
    return multi->PutAll(reader, chunkSize);
  }();
  if (!parts.ok()) {
    if (Error abortErr = multi->Abort()) {
      return Errorf(
          "Multipart put failed with error %v while uploading a part and abort failed with "
          "error %v. YOU WILL BE CHARGED FOR THESE FILE PARTS UNTIL YOU DELETE THEM! To find "
          "them, list the unfinished multipart uploads of bucket '%s' (for example with "
          "'aws s3api list-multipart-uploads --bucket %s').",
          parts.error(), abortErr, bucketName, bucketName);
    }
    return parts.error();
  }
  std::string completedEtag;
  if (Error completeErr = multi->Complete(parts.value(), &completedEtag)) {
    if (Error abortErr = multi->Abort()) {
      return Errorf(
          "Multipart put failed in 'complete' stage with error %v and abort failed with error %v",
          completeErr, abortErr);
    }
    return completeErr;
  }
  Result<s3::Response> head = bucket.Head(fileName);
  if (!head.ok()) {
    return Errorf("Files were uploaded to S3, but attempt to confirm metadata returned this "
                  "error: %v",
                  head.error());
  }
  if (Error unproven = proveUpload(bucketName, fileName, head.value(), parts.value(),
                                   completedEtag)) {
    return unproven;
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
  return ObjectURL(bucketName, fileName);
}

}  // namespace qrw
