// Fetching objects into local files. Each fetch takes every byte of the
// object from the network once: a small object as one stream that writes
// the file and feeds its digest from the same bytes, a large one as ranges
// written at their offsets and digested from the written file in order
// (rangedfetch.h). The
// file takes its final name only once the fetch is complete and verified
// (see PendingFile): a failed fetch leaves no partial file, and a file that
// was there before stays as it was.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/multipartetag.h"
#include "core/pendingfile.h"
#include "core/rangedfetch.h"
#include "core/s3client.h"
#include "core/transferprogress.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw {
namespace {

constexpr int kOpenAttempts = 5;
constexpr int kCopyAttempts = 5;

bool KeyDoesNotExist(const Error& err) { return err.kind() == ErrorKind::kNotFound; }

using Body = std::unique_ptr<s3::ObjectReader>;

// Asks for the object's body up to 5 times in a row; the last error counts.
Result<Body> openBody(S3Client& client, const std::string& bucketName, const std::string& key) {
  Result<Body> body = Error::New("not opened");
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    body = client.S3.GetBucket(bucketName).GetObject(key);
    if (body.ok()) {
      break;
    }
  }
  return body;
}

// The object's size: as the reply announced it, else as a HEAD request
// gives it. A reply without a length ends when its connection ends, so
// without this a body cut short would pass for the whole object.
Result<int64_t> objectSize(S3Client& client, const std::string& bucketName,
                           const std::string& key, const s3::ObjectReader& body) {
  if (body.size() >= 0) {
    return body.size();
  }
  Result<s3::Response> head = client.Head(bucketName, key);
  const int64_t length = head.ok() ? head->ContentLength() : -1;
  if (length < 0) {
    return Errorf("the size of %s/%s is unknown: %v", bucketName, key,
                  head.ok() ? Error::New("no Content-Length") : head.error());
  }
  return length;
}

// Copies one stream to its end, up to `attempts` times in a row on it; the
// byte count of the last attempt counts.
Error copyWithAttempts(io::Writer& sink, io::Reader& body, int attempts, int64_t* copied) {
  Error err;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    *copied = 0;
    Result<int64_t> n = io::Copy(sink, body, copied);
    err = n.ok() ? Error() : n.error();
    if (!err || Interrupted()) {
      break;
    }
  }
  return err;
}

// Copies the body of an object of `size` bytes into `file` (when given) and
// `digests`: a large one as ranges on several connections (see
// rangedfetch.h), else as one stream, tried up to `attempts` times. The
// digests of a ranged copy read the bytes back from the file, so without a
// file the copy is one stream.
Error copyBody(S3Client& client, const std::string& bucketName, const std::string& key,
               int64_t size, Body body, PendingFile* file, std::vector<io::Writer*> digests,
               int attempts, int64_t* copied) {
  const RangePlan plan = DefaultRangePlan();
  if (file != nullptr && CanFetchAsRanges(plan, size, *body)) {
    io::MultiWriter inOrder(digests);
    // Without digests the written bytes need not be read back.
    Result<int64_t> n = FetchRanges(client.S3.GetBucket(bucketName), key, size, std::move(body),
                                    *file, digests.empty() ? nullptr : &inOrder, plan);
    *copied = n.ok() ? n.value() : 0;
    return n.ok() ? Error() : n.error();
  }
  std::vector<io::Writer*> writers(digests.size() + 1, file);
  std::copy(digests.begin(), digests.end(), writers.begin() + 1);
  if (file == nullptr) {
    writers.erase(writers.begin());
  }
  io::MultiWriter sink(writers);
  return copyWithAttempts(sink, *body, attempts, copied);
}

// Copies the whole body into `file` (when given) and `digests` and checks
// that it was the object's whole size; returns the bytes copied. The size is
// learnt first, so that a body without a length that ends early is
// continued, not taken as whole.
Result<int64_t> copyWhole(S3Client& client, const std::string& bucketName, const std::string& key,
                          PendingFile* file, std::vector<io::Writer*> digests, Body body) {
  Result<int64_t> size = objectSize(client, bucketName, key, *body);
  if (!size.ok()) {
    return size.error();
  }
  body->ExpectSize(size.value());
  int64_t copied = 0;
  TransferProgress progress(key, size.value());
  if (Error err = copyBody(client, bucketName, key, size.value(), std::move(body), file,
                           std::move(digests), 1, &copied)) {
    return err;
  }
  if (copied != size.value()) {
    return Errorf("received %d of the object's %d bytes", copied, size.value());
  }
  return copied;
}

// Creates the file's directory with its parents (0755) and the file's
// temporary stand-in, which takes the final name once the fetch has been
// verified.
Result<std::unique_ptr<PendingFile>> makeFile(const std::string& path) {
  std::string dir = filepath::Dir(path);
  if (Error err = fs::MkdirAll(dir, 0755)) {
    return Errorf("Could not create directory %s to download file into: %v", dir, err);
  }
  Result<std::unique_ptr<PendingFile>> file = PendingFile::Create(path);
  if (!file.ok()) {
    return Errorf("Could not create local file %s: %v", path, file.error());
  }
  return file;
}

std::string withoutQuotes(const std::string& etag) {
  std::string out = etag;
  out.erase(std::remove(out.begin(), out.end(), '"'), out.end());
  return out;
}

FetchResult newFetchResult(const std::string& bucketName, const S3Key& key,
                           const std::string& path) {
  FetchResult result;
  result.BucketName = bucketName;
  result.Key = key.Key;
  result.LocalFile = path;
  result.RemoteMd5 = withoutQuotes(key.ETag);
  result.Retry = true;
  return result;
}

// The part size of a multipart object of `parts` parts, from a HEAD of its
// first part (its Content-Length); 0 when the service gives none that fits
// the object's size (a service without parts refuses the request, or
// answers for the whole object), and for an object encrypted with a KMS or
// a customer's key, whose ETag is made of no MD5s of the content. An error
// only when no reply came.
Result<int64_t> firstPartSize(S3Client& client, const std::string& bucketName, const S3Key& key,
                              int64_t parts) {
  Result<s3::Response> head = client.S3.GetBucket(bucketName).HeadPart(key.Key, 1);
  if (!head.ok()) {
    return head.error();
  }
  const int64_t partSize = head->ContentLength();
  if (head->status < 200 || head->status >= 300 || partSize < 0 ||
      s3::EncryptedWithKey(head.value())) {
    return int64_t{0};
  }
  const std::string count = head->Header("X-Amz-Mp-Parts-Count");
  if (!count.empty() && count != std::to_string(parts)) {
    return int64_t{0};
  }
  return PartSizeFits(partSize, key.Size, parts) ? partSize : 0;
}

// The comparison of a multipart object's ETag with the one recomputed from
// the bytes; LocalMd5 is the whole file's MD5 either way.
void checkMultipartEtag(FetchResult& result, const std::string& recomputed,
                        const std::string& wholeMd5) {
  result.LocalMd5 = wholeMd5;
  result.Md5Verifiable = true;
  result.Md5Verified = recomputed == AsciiLower(result.RemoteMd5);
  if (!result.Md5Verified) {
    result.ErrorMessage = Sprintf("Our md5 sum '%s' does not match the S3 md5 sum '%s'",
                                  recomputed, result.RemoteMd5);
    result.Retry = false;
  }
}

// The MD5 comparison of a copy that is complete; a mismatch fails the
// fetch, and its file is never put in place.
void checkMd5(FetchResult& result, const std::vector<uint8_t>& digest) {
  result.LocalMd5 = HexEncode(digest);
  result.Md5Verifiable = true;
  result.Md5Verified = result.LocalMd5 == result.RemoteMd5;
  if (!result.Md5Verified) {
    result.ErrorMessage = Sprintf("Our md5 sum '%x' does not match the S3 md5 sum '%s'", digest,
                                  result.RemoteMd5);
    result.Retry = false;
  }
}

}  // namespace

FetchResult S3Client::FetchToFile(const std::string& bucketName, const S3Key& key,
                                  const std::string& path) {
  FetchResult result = newFetchResult(bucketName, key, path);
  // A multipart object's ETag is no MD5 of its content; with the part size
  // it can be recomputed from the parts' MD5s.
  const std::optional<int64_t> parts = MultipartEtagParts(result.RemoteMd5);
  const bool multipart = result.RemoteMd5.find('-') != std::string::npos;
  int64_t partSize = 0;
  if (parts) {
    Result<int64_t> found = firstPartSize(*this, bucketName, key, *parts);
    if (!found.ok()) {
      result.ErrorMessage =
          Sprintf("Error retrieving file %s/%s: %v", bucketName, key.Key, found.error());
      return result;
    }
    partSize = found.value();
  }
  Result<Body> body = openBody(*this, bucketName, key.Key);
  if (!body.ok()) {
    result.ErrorMessage =
        Sprintf("Error retrieving file %s/%s: %v", bucketName, key.Key, body.error());
    if (KeyDoesNotExist(body.error())) {
      result.Retry = false;
    }
    return result;
  }
  Result<std::unique_ptr<PendingFile>> file = makeFile(path);
  if (!file.ok()) {
    result.ErrorMessage = file.error().message();
    return result;
  }

  body.value()->ExpectSize(key.Size);
  Digest md5(DigestAlgorithm::kMd5);
  std::optional<MultipartEtag> etag;
  std::vector<io::Writer*> digests;
  if (!multipart || partSize > 0) {
    digests.push_back(&md5);
  }
  if (partSize > 0) {
    digests.push_back(&etag.emplace(partSize));
  }
  int64_t copied = 0;
  TransferProgress progress(key.Key, key.Size);
  if (Error err = copyBody(*this, bucketName, key.Key, key.Size, std::move(body).value(),
                           file->get(), digests, kCopyAttempts, &copied)) {
    result.ErrorMessage = Sprintf("Error copying file from receiving bucket: %v", err);
    return result;
  }
  if (copied != key.Size) {
    result.ErrorMessage =
        Sprintf("While downloading from receiving bucket, copied only %d of %d bytes for %s",
                copied, key.Size, key.Key);
    return result;
  }
  if (etag) {
    checkMultipartEtag(result, etag->Finish(), md5.FinishHex());
  } else if (multipart) {
    result.Warning = Sprintf("Skipping md5 check on %s: this was a multi-part upload", key.Key);
  } else {
    checkMd5(result, md5.Finish());
  }
  if (result.ErrorMessage.empty()) {
    if (Error err = file.value()->Commit()) {
      result.ErrorMessage = Sprintf("Error copying file from receiving bucket: %v", err);
    }
  }
  return result;
}

Error S3Client::FetchToFileWithoutChecksum(const std::string& bucketName, const std::string& key,
                                           const std::string& localPath) {
  Result<Body> body = openBody(*this, bucketName, key);
  if (!body.ok()) {
    return Errorf("Error retrieving file from %s/%s: %v", bucketName, key, body.error());
  }
  Result<std::unique_ptr<PendingFile>> file = makeFile(localPath);
  if (!file.ok()) {
    return file.error();
  }
  Result<int64_t> copied =
      copyWhole(*this, bucketName, key, file->get(), {}, std::move(body).value());
  Error err = copied.ok() ? file.value()->Commit() : copied.error();
  if (err) {
    return Errorf("Error while copying %s from S3 to %s: %v", key, localPath, err);
  }
  return {};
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
    if (KeyDoesNotExist(body.error())) {
      fixityResult->S3FileExists = false;
      fixityResult->Retry = false;
    }
    return Error::New(fixityResult->ErrorMessage);
  }
  fixityResult->S3FileExists = true;

  std::unique_ptr<PendingFile> file;
  if (!localPath.empty()) {
    Result<std::unique_ptr<PendingFile>> created = makeFile(localPath);
    if (!created.ok()) {
      return created.error();
    }
    file = std::move(created).value();
  }
  Digest sha256(DigestAlgorithm::kSha256);
  Result<int64_t> copied =
      copyWhole(*this, where->bucket, where->key, file.get(), {&sha256}, std::move(body).value());
  Error err = copied.ok() ? (file ? file->Commit() : Error()) : copied.error();
  if (err) {
    fixityResult->ErrorMessage =
        Sprintf("Error calculating SHA256 checksum from S3 data stream: %v", err);
    fixityResult->Retry = true;
    return Error::New(fixityResult->ErrorMessage);
  }
  fixityResult->Sha256 = sha256.FinishHex();
  return {};
}

FetchResult S3Client::FetchURLToFile(const std::string& url, const std::string& localPath) {
  BucketAndKeyParts parts = BucketNameAndKey(url);
  Result<S3Key> key = GetKey(parts.bucket, parts.key);
  if (!key.ok()) {
    FetchResult failed;
    failed.ErrorMessage = Sprintf("Could not get key info for %s: %v", url, key.error());
    failed.Retry = false;
    return failed;
  }
  return FetchToFile(parts.bucket, key.value(), localPath);
}

}  // namespace qrw
