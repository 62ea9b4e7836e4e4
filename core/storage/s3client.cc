#include "core/storage/s3client.h"

#include <algorithm>

#include "platform/printable.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr int64_t kFullPageSize = 1000;
// Pages of rolled-up prefixes only, in a row, before a listing is given up:
// a million folders before the next key when the pages are full.
constexpr int kMostKeylessPages = 1000;

// Where the next page of a listing starts: after the last key of the page,
// or, for a page of rolled-up prefixes only, after its next marker or its
// last common prefix.
std::string NextMarker(const s3::ListResp& page) {
  if (!page.contents.empty()) {
    return page.contents.back().Key;
  }
  if (!page.next_marker.empty()) {
    return page.next_marker;
  }
  return page.common_prefixes.empty() ? "" : page.common_prefixes.back();
}

// Adds the page's keys to `keys`, up to `limit` (0: all). Each must come
// after the one before it, the first after `marker`: a service lists in
// order, so a page that repeats or goes back is no listing to trust.
Error TakePage(const s3::ListResp& page, const std::string& bucketName,
               const std::string& marker, int64_t limit, std::vector<S3Key>& keys) {
  const std::string* previous = &marker;  // an empty marker: the listing's start
  for (const S3Key& k : page.contents) {
    const bool atStart = previous == &marker && marker.empty();
    if (!atStart && k.Key <= *previous) {
      return Error::New(ErrorKind::kMismatch,
                        Sprintf("Listing of bucket '%s' repeats itself or goes back: '%s' comes "
                                "after '%s'",
                                bucketName, PrintableName(k.Key), PrintableName(*previous)));
    }
    previous = &k.Key;
    if (limit > 0 && static_cast<int64_t>(keys.size()) >= limit) {
      continue;  // more than asked for: the rest is not wanted
    }
    keys.push_back(k);
  }
  return Error();
}

// Whether the bucket holds a key (no "/" name) after `marker`: pages of one
// entry until one is a key, since a page may hold a rolled-up prefix only.
// A listing that fails or does not move on counts as holding more.
bool keysAfter(const s3::Bucket& bucket, std::string marker) {
  for (int page = 0; page < 100; ++page) {
    Result<s3::ListResp> next = bucket.List("", "/", marker, 1);
    if (!next.ok()) {
      return true;
    }
    if (!next->contents.empty()) {
      return true;
    }
    std::string after = NextMarker(next.value());
    if (!next->is_truncated) {
      return false;
    }
    if (after <= marker) {
      return true;
    }
    marker = std::move(after);
  }
  return true;
}

}  // namespace

Result<S3Client> S3Client::NewS3ClientExplicitAuth(const std::string& region,
                                                   const std::string& accessKey,
                                                   const std::string& secretKey,
                                                   const std::string& sessionToken) {
  return S3Client(s3::Session(accessKey, secretKey, region, sessionToken));
}

S3Client S3Client::ForAnotherThread() const {
  S3Client other(S3.Detached());
  other.Connections = Connections;
  other.sharesConnections_ = true;
  return other;
}

// The service gives at most kFullPageSize keys a page, so a limit above
// that takes several pages: each asks for what is still missing, up to a
// full page, until the limit is reached or the bucket ends. A limit of at
// most one page is one request. A truncated page must move the listing on
// (a key or a rolled-up prefix past the marker), and no more than
// kMostKeylessPages in a row may hold no key, or the listing ends with an
// error: a peer whose pages never end or repeat is not followed for ever.
Result<std::vector<S3Key>> S3Client::ListBucket(const std::string& bucketName, int64_t limit,
                                                bool* truncated) {
  s3::Bucket bucket = S3.GetBucket(bucketName);
  if (truncated != nullptr) {
    *truncated = false;
  }
  std::vector<S3Key> keys;
  std::string marker;
  int keylessPages = 0;
  for (;;) {
    const int64_t have = static_cast<int64_t>(keys.size());
    const int64_t pageSize =
        limit == 0 ? kFullPageSize : limit < 0 ? limit : std::min(kFullPageSize, limit - have);
    Result<s3::ListResp> page = bucket.List("", "/", marker, pageSize);
    if (!page.ok()) {
      return page.error();
    }
    if (Error err = TakePage(page.value(), bucketName, marker, limit, keys); err.failed()) {
      return err;
    }
    // A limit within one page takes that one page, as it comes.
    const bool wanted =
        limit == 0 || (limit > kFullPageSize && static_cast<int64_t>(keys.size()) < limit);
    if (!page->is_truncated || !wanted) {
      if (truncated != nullptr && page->is_truncated) {
        *truncated = keysAfter(bucket, NextMarker(page.value()));
      }
      return keys;
    }
    // A page of rolled-up prefixes only may still be followed by keys.
    keylessPages = page->contents.empty() ? keylessPages + 1 : 0;
    std::string next = NextMarker(page.value());
    if (next <= marker || (page->contents.empty() && page->common_prefixes.empty()) ||
        keylessPages > kMostKeylessPages) {
      return Error::New(ErrorKind::kMismatch,
                        Sprintf("Listing of bucket '%s' does not move past '%s'", bucketName,
                                PrintableName(marker)));
    }
    marker = std::move(next);
  }
}

Result<S3Key> S3Client::GetKey(const std::string& bucketName, const std::string& fileName) {
  Result<s3::ListResp> page = S3.GetBucket(bucketName).List(fileName, "", "", 1);
  if (!page.ok()) {
    return Errorf("Error checking key '%s' in bucket '%s': '%v'", PrintableName(fileName),
                  bucketName, page.error());
  }
  // A prefix listing also finds longer names (x.tar.old for x.tar); only the
  // name itself will do.
  if (page->contents.empty() || page->contents.front().Key != fileName) {
    return Error::New(ErrorKind::kNotFound,
                      Sprintf("Key '%s' not found in bucket '%s'", PrintableName(fileName),
                              bucketName));
  }
  return page->contents.front();
}

Result<s3::Response> S3Client::Head(const std::string& bucketName, const std::string& key) {
  return S3.GetBucket(bucketName).Head(key);
}

Result<bool> S3Client::Exists(const std::string& bucketName, const std::string& key) {
  return S3.GetBucket(bucketName).Exists(key);
}

Result<std::unique_ptr<io::Reader>> S3Client::GetReader(const std::string& bucketName,
                                                        const std::string& key) {
  return S3.GetBucket(bucketName).GetReader(key);
}

Error S3Client::Delete(const std::string& bucketName, const std::string& fileName) {
  return S3.GetBucket(bucketName).Del(fileName);
}

namespace {

// An ETag without the double quotes around it (services differ in whether
// a HEAD gives them).
std::string_view Unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

}  // namespace

Error S3Client::DeleteIfUnchanged(const std::string& bucketName, const std::string& key,
                                  const std::string& etag, int64_t size) {
  s3::Bucket bucket = S3.GetBucket(bucketName);
  Result<s3::Response> head = bucket.Head(key);
  if (!head.ok()) {
    return head.error();
  }
  const std::string nowEtag = head->Header("Etag");
  const int64_t nowSize = head->ContentLength();
  if (Unquoted(nowEtag) != Unquoted(etag) || nowSize != size) {
    return Error::New(
        ErrorKind::kMismatch,
        Sprintf("it is no longer the object downloaded (the bucket now holds %s bytes with ETag "
                "%s; the download was %d bytes with ETag %s)",
                nowSize < 0 ? "?" : std::to_string(nowSize),
                nowEtag.empty() ? "(none)" : PrintableName(nowEtag), size, PrintableName(etag)));
  }
  Error err = bucket.DelIfMatch(key, etag);
  if (err.kind() == ErrorKind::kMismatch) {
    return Error::New(ErrorKind::kMismatch,
                      Sprintf("it is no longer the object downloaded (the service refused the "
                              "delete on its ETag: %v)",
                              err));
  }
  return err;
}

Result<BucketSummary> S3Client::CheckBucket(const std::string& bucketName) {
  Result<std::vector<S3Key>> keys = ListBucket(bucketName, 0);
  if (!keys.ok()) {
    return keys.error();
  }
  return BucketSummary{bucketName, std::move(keys).value()};
}

void S3Client::CheckAllBuckets(const std::vector<std::string>& buckets,
                               std::vector<BucketSummary>* bucketSummaries, ErrorList* errors) {
  bucketSummaries->clear();
  errors->clear();
  for (const std::string& name : buckets) {
    Result<BucketSummary> summary = CheckBucket(name);
    if (summary.ok()) {
      bucketSummaries->push_back(std::move(summary).value());
    } else {
      errors->push_back(Errorf("%s: %v", name, summary.error()));
    }
  }
}

std::string S3Client::ObjectURL(const std::string& bucketName, const std::string& key) const {
  return S3.endpoint() + "/" + bucketName + "/" + key;
}

BucketAndKeyParts BucketNameAndKey(const std::string& uri) {
  std::string rest = uri;
  const std::string base = s3::EndpointFromEnvironment() + "/";
  if (size_t at = rest.find(base); at != std::string::npos) {
    rest.erase(at, base.size());
  }
  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    return BucketAndKeyParts{rest, ""};
  }
  return BucketAndKeyParts{rest.substr(0, slash), rest.substr(slash + 1)};
}

}  // namespace qrw
