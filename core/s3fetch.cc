// Fetching objects into local files. Each fetch reads the object once, as a
// stream, and writes the file and feeds its digest from the same bytes.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/s3client.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr int kOpenAttempts = 5;
constexpr int kCopyAttempts = 5;

bool KeyDoesNotExist(const Error& err) {
  return err.message().find("key does not exist") != std::string::npos;
}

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
  std::string length = head.ok() ? head->Header("Content-Length") : "";
  if (length.empty()) {
    return Errorf("the size of %s/%s is unknown: %v", bucketName, key,
                  head.ok() ? Error::New("no Content-Length") : head.error());
  }
  return static_cast<int64_t>(std::strtoll(length.c_str(), nullptr, 10));
}

// Copies the whole body into `sink` and checks that it was the object's
// whole size; returns the bytes copied.
Result<int64_t> copyWhole(S3Client& client, const std::string& bucketName, const std::string& key,
                          io::Writer& sink, s3::ObjectReader& body) {
  Result<int64_t> copied = io::Copy(sink, body);
  if (!copied.ok()) {
    return copied.error();
  }
  Result<int64_t> size = objectSize(client, bucketName, key, body);
  if (!size.ok()) {
    return size.error();
  }
  if (copied.value() != size.value()) {
    return Errorf("received %d of the object's %d bytes", copied.value(), size.value());
  }
  return copied;
}

// Creates the file's directory with its parents (0755) and the file itself,
// emptying one already there.
Result<io::File> makeFile(const std::string& path) {
  std::string dir = filepath::Dir(path);
  if (Error err = fs::MkdirAll(dir, 0755)) {
    return Errorf("Could not create directory %s to download file into: %v", dir, err);
  }
  Result<io::File> file = io::File::Create(path);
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

}  // namespace

FetchResult S3Client::FetchToFile(const std::string& bucketName, const S3Key& key,
                                  const std::string& path) {
  FetchResult result;
  result.BucketName = bucketName;
  result.Key = key.Key;
  result.LocalFile = path;
  result.RemoteMd5 = withoutQuotes(key.ETag);
  result.Retry = true;

  Result<Body> body = openBody(*this, bucketName, key.Key);
  if (!body.ok()) {
    result.ErrorMessage =
        Sprintf("Error retrieving file %s/%s: %v", bucketName, key.Key, body.error());
    if (KeyDoesNotExist(body.error())) {
      result.Retry = false;
    }
    return result;
  }
  Result<io::File> file = makeFile(path);
  if (!file.ok()) {
    result.ErrorMessage = file.error().message();
    return result;
  }

  // A multipart object's ETag is no MD5 of its content.
  const bool multipart = result.RemoteMd5.find('-') != std::string::npos;
  Digest md5(DigestAlgorithm::kMd5);
  io::MultiWriter fileAndDigest({&file.value(), &md5});
  io::Writer& sink = multipart ? static_cast<io::Writer&>(file.value()) : fileAndDigest;

  int64_t copied = 0;
  Error copyErr;
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    copied = 0;
    Result<int64_t> n = io::Copy(sink, *body.value(), &copied);
    copyErr = n.ok() ? Error() : n.error();
    if (!copyErr) {
      break;
    }
  }
  // A file that cannot be closed may not hold what was written.
  Error closeErr = file->Close();
  if (copyErr || closeErr) {
    result.ErrorMessage =
        Sprintf("Error copying file from receiving bucket: %v", copyErr ? copyErr : closeErr);
    return result;
  }
  if (copied != key.Size) {
    result.ErrorMessage =
        Sprintf("While downloading from receiving bucket, copied only %d of %d bytes for %s",
                copied, key.Size, key.Key);
    return result;
  }
  if (multipart) {
    result.Warning = Sprintf("Skipping md5 check on %s: this was a multi-part upload", key.Key);
    result.Md5Verified = false;
    result.Md5Verifiable = false;
    return result;
  }
  std::vector<uint8_t> digest = md5.Finish();
  result.LocalMd5 = HexEncode(digest);
  result.Md5Verifiable = true;
  result.Md5Verified = true;
  if (result.LocalMd5 == result.RemoteMd5) {
    return result;
  }
  ::unlink(path.c_str());
  result.ErrorMessage = Sprintf("Our md5 sum '%x' does not match the S3 md5 sum '%s'", digest,
                                result.RemoteMd5);
  result.Md5Verified = false;
  result.Retry = false;
  return result;
}

Error S3Client::FetchToFileWithoutChecksum(const std::string& bucketName, const std::string& key,
                                           const std::string& localPath) {
  Result<Body> body = openBody(*this, bucketName, key);
  if (!body.ok()) {
    return Errorf("Error retrieving file from %s/%s: %v", bucketName, key, body.error());
  }
  Result<io::File> file = makeFile(localPath);
  if (!file.ok()) {
    return file.error();
  }
  Result<int64_t> copied = copyWhole(*this, bucketName, key, file.value(), *body.value());
  Error err = copied.ok() ? file->Close() : copied.error();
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

  Digest sha256(DigestAlgorithm::kSha256);
  std::optional<io::File> file;
  if (!localPath.empty()) {
    Result<io::File> created = makeFile(localPath);
    if (!created.ok()) {
      return created.error();
    }
    file.emplace(std::move(created).value());
  }
  std::vector<io::Writer*> writers = {&sha256};
  if (file) {
    writers.push_back(&*file);
  }
  io::MultiWriter sink(writers);
  Result<int64_t> copied = copyWhole(*this, where->bucket, where->key, sink, *body.value());
  Error err = copied.ok() ? (file ? file->Close() : Error()) : copied.error();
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
