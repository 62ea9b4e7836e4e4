// The storage layer's one object: a thin layer over the S3 REST client that
// names the bucket on every call, adds paging, key lookup, bucket checks,
// verified fetching into local files and saving (single and multipart), and
// turns the client's failures into the messages the partner programs print.
//
// An S3Client holds one service handle and nothing else; every call takes a
// fresh bucket handle. All handles share one connection, so a run of
// requests uses one connection (and one TLS handshake); only the parts of a
// multipart upload and the ranges of a large download go on several
// connections at once, each on a thread of its own. Calls come one at a
// time; bodies are always streamed, never held whole.
//
// The endpoint is AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else
// https://s3.amazonaws.com; QRW_S3_SIGNATURE_VERSION=2 signs with Signature
// Version 2 instead of 4; AWS_CA_BUNDLE or CURL_CA_BUNDLE names the CAs to
// trust. All are read when the client is made.
//
// The operations are in three files: s3client.cc (listing, lookup, checks,
// delete), s3fetch.cc (fetching to local files), s3save.cc (saving).
#ifndef QRW_CORE_STORAGE_S3CLIENT_H_
#define QRW_CORE_STORAGE_S3CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/records/fixityresult.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/s3/connection_budget.h"
#include "platform/s3/listing.h"
#include "platform/s3/options.h"
#include "platform/s3/parts.h"
#include "platform/s3/session.h"

namespace qrw {

// One object entry as an S3 listing reports it (Key, LastModified, Size,
// ETag with its double quotes, StorageClass, Owner), as the session lists it.
using S3Key = s3::ListEntry;
using S3Owner = s3::Owner;

struct BucketSummary {
  std::string BucketName;
  std::vector<S3Key> Keys;  // in listing order
};

using S3Metadata = s3::Metadata;

// Optional settings of a put or of a multipart start: ContentMD5 (sent as
// "Content-MD5" when not empty) and Meta (each key k as "x-amz-meta-" + k),
// handed to the session as they are. BeforeEnd is left unset: SaveToS3
// sets its own.
using S3Options = s3::Options;

// ContentMD5 = md5sum when not empty; Meta = metadata in every case.
S3Options MakeOptions(const std::string& md5sum, std::optional<S3Metadata> metadata);

// How the bytes of a fetch were proven to be the object's.
enum class Verification {
  kUnproven,               // nothing the service gives could prove them
  kProvenByMd5,            // the ETag is the content's MD5, and it matched
  kProvenByMultipartEtag,  // the multipart ETag, recomputed from the parts, matched
  kProvenByCrc64,          // the service's full-object CRC64NVME checksum matched
};

// What a save stored, for a caller that reports it (qrw_upload --json).
struct SavedObject {
  std::string ETag;  // as the service gave it, double quotes included
  std::string Md5;   // of the bytes sent, in hex, for a single put; "" for a multipart one
  int64_t Parts = 1;
  int64_t PartSize = 0;  // of every part but the last; the size of a single put
  // kProvenByMd5: the ETag is the MD5 of the bytes sent; kProvenByMultipartEtag:
  // the object's size and ETag are those its parts make; else kUnproven.
  Verification Proof = Verification::kUnproven;
};

// The unfinished multipart upload of a key that a save of a file would
// find (the newest), looked up without changing anything: whether it holds
// the file's bytes (it would be continued) or not (it would be aborted and
// the file sent anew).
struct UnfinishedUpload {
  bool Found = false;
  bool Continues = false;
  int64_t StoredParts = 0;  // the parts of it that a continued upload keeps
  // The file has changed since: the upload would be aborted. (One whose
  // parts cannot be listed is left as it is, and the file sent anew.)
  bool Aborts = false;
  std::string WhyNot;  // when found and not continued: why
};

// The outcome of fetching one object into a local file; failed exactly when
// ErrorMessage is not empty.
struct FetchResult {
  std::string BucketName;
  std::string Key;
  std::string LocalFile;
  std::string RemoteMd5;  // the ETag without its double quotes
  std::string LocalMd5;   // 32 lower-case hex digits: the MD5 of the whole file
  std::string LocalSha256;  // 64 lower-case hex digits, when asked for
  bool Md5Verified = false;    // the ETag (plain or multipart) matched
  bool Md5Verifiable = false;  // the ETag could be compared
  Verification Proof = Verification::kUnproven;  // of a successful fetch
  std::string ErrorMessage;  // the failure's text: Failure's message
  // The failure as learnt: its kind (kMismatch for bytes that are not the
  // object's), cause and error number. Set with Fail.
  Error Failure;
  std::string Warning;
  bool Retry = true;  // cleared for a missing object and for bytes that do not match

  // Records `failure` (a failed Error) as the fetch's failure, its text in
  // ErrorMessage, so that the two always agree.
  void Fail(Error failure) {
    ErrorMessage = failure.message();
    Failure = std::move(failure);
  }
};

class S3Client {
 public:
  // Never fails and sends nothing; wrong credentials show up as the error of
  // the first request the service refuses. A session token (temporary
  // credentials) goes with every request.
  static Result<S3Client> NewS3ClientExplicitAuth(const std::string& region,
                                                 const std::string& accessKey,
                                                 const std::string& secretKey,
                                                 const std::string& sessionToken = "");

  // limit 0: every key, in pages of 1000; limit n up to 1000: one page of at
  // most n keys; a larger n: the first n keys, in as many pages as it takes.
  // Names with a "/" are never listed. Either every key asked for or an
  // error, never a partial list. *truncated, when given, tells whether the limit
  // left keys of the bucket out (found with further requests, of one key
  // each, only when the service says the listing was cut).
  Result<std::vector<S3Key>> ListBucket(const std::string& bucketName, int64_t limit,
                                        bool* truncated = nullptr);

  // The entry whose Key is exactly fileName, or
  // "Key '<file>' not found in bucket '<bucket>'".
  Result<S3Key> GetKey(const std::string& bucketName, const std::string& fileName);

  // One call each of the S3 client; results and errors unchanged.
  Result<s3::Response> Head(const std::string& bucketName, const std::string& key);
  Result<bool> Exists(const std::string& bucketName, const std::string& key);
  Result<std::unique_ptr<io::Reader>> GetReader(const std::string& bucketName,
                                                const std::string& key);
  Error Delete(const std::string& bucketName, const std::string& fileName);
  // Deletes the object only while it is still the one with this ETag and
  // size (as a download fetched it): a HEAD just before must show both (the
  // ETag's quotes aside), and the DELETE carries If-Match on the ETag, so a
  // service that honours it refuses a version stored in between (a 412). A
  // changed object stays, with an error of kind kMismatch that says how.
  Error DeleteIfUnchanged(const std::string& bucketName, const std::string& key,
                          const std::string& etag, int64_t size);

  // The bucket's name and every key of it.
  Result<BucketSummary> CheckBucket(const std::string& bucketName);
  // CheckBucket for each name in order: summaries of those that could be
  // listed, and an error "<bucket>: <error>" for each of the others.
  void CheckAllBuckets(const std::vector<std::string>& buckets,
                       std::vector<BucketSummary>* bucketSummaries, ErrorList* errors);

  // Fetches the object into `path` (directories created, 0755) and proves
  // its bytes as they pass, by whatever the service gives (s3fetchproof.h):
  //   - a full-object CRC64NVME checksum (asked for with every GET) must
  //     match, and proves the bytes whatever the ETag;
  //   - a plain ETag (not of an object encrypted with a KMS or customer's
  //     key) must be the MD5 of the bytes;
  //   - a multipart ETag ("<md5>-<n>") is recomputed from the MD5s of the
  //     parts, for the part size a HEAD of part 1 gives, the sizes common
  //     tools use and the whole MiB sizes that fit (see CandidatePartSizes),
  //     all in one pass; when none gives it, it is a mismatch only once the
  //     service has told every part's size and those give another.
  // A mismatch of any is a failure (Kind kMismatch, Retry false). Where
  // nothing could prove them, the fetch succeeds with Proof kUnproven and a
  // Warning; LocalMd5 is set all the same. The body must reach the listed Size (a reply that announces
  // another size fails), and its first reply must carry the listed ETag.
  // LocalMd5 is the whole file's MD5 whatever the ETag; with `withSha256`
  // LocalSha256 is taken in the same pass. Every fetch writes a hidden
  // file beside `path` that takes its name only once the fetch has
  // succeeded, leaving an earlier file at `path` as it was till then. A
  // failed fetch of an object that comes as ranges keeps that file's whole
  // prefix for the next fetch of the same version of the object, which
  // continues after it (see partialdownload.h); a smaller one leaves no
  // file. Temporary files of the form ".NAME.part-XXXXXX" that a run which
  // ended early left beside `path` are removed. A body cut short is
  // continued where it stopped (see s3::ObjectReader).
  FetchResult FetchToFile(const std::string& bucketName, const S3Key& key,
                          const std::string& path, bool withSha256 = false);
  // Copies the object into the file as FetchToFile fetches it, without
  // proving the bytes (its ETag and checksum are not looked at): the file
  // takes its name only once whole, a large object comes as ranges, and a
  // body cut short is continued. It must come whole: its size is a HEAD
  // request's, which a reply announcing another size contradicts. Nothing
  // is kept for a later run.
  Error FetchToFileWithoutChecksum(const std::string& bucketName, const std::string& key,
                                   const std::string& localPath);
  // Computes the SHA-256 of the object that the generic file's URI names
  // into fixityResult->Sha256, fetched as FetchToFileWithoutChecksum
  // fetches it, also keeping a copy in localPath unless it is empty (then
  // no file is made).
  Error FetchAndCalculateSha256(FixityResult* fixityResult, const std::string& localPath);
  // Looks the object URL up and fetches it as FetchToFile does.
  FetchResult FetchURLToFile(const std::string& url, const std::string& localPath);

  // Stores byteCount bytes of `reader` as fileName in one request, access
  // policy "private". Returns the object URL. A reader that is a local file
  // is held for the put (platform/file_hold.h): a file another run holds
  // fails before anything is sent, and one that changed while it was sent
  // fails afterwards. *saved (when given) is what was stored.
  Result<std::string> SaveToS3(const std::string& bucketName, const std::string& fileName,
                               const std::string& contentType, io::Reader& reader,
                               int64_t byteCount, const S3Options& options,
                               SavedObject* saved = nullptr);
  // Stores the file as a multipart upload of chunkSize parts (larger ones,
  // of whole MiB, when it would take more than 10,000: see
  // s3::FittingPartSize; a file over 5 TiB is refused before any request), up to
  // QRW_S3_MAX_CONCURRENCY (default 16) at once on connections of their own,
  // each streamed from its offset and repeated on its own; a failure or an
  // interrupt stops the others. The caller holds a slot of Connections for
  // the upload's own connection; each further one takes a slot of it while
  // it sends (s3::Multi::PutMissing), so that uploads side by side share
  // the budget. byteCount is not used (the file's size counts). Returns the
  // object URL. A caller that counts the bytes itself
  // (progress::CurrentCounter) gets no progress line of the upload's own;
  // SaveToS3 likewise.
  //
  // An upload that stops (a failure after its repeats, an interrupt, a
  // killed process) keeps its stored parts for the next run: its error
  // says how many of how many parts are stored. The next call for the same
  // key continues the newest unfinished upload of that key when every part
  // it holds has the size and the MD5 (read locally, not sent) of the same
  // bytes of this file, and sends only the parts it lacks; a continued
  // upload keeps the content type and metadata it was started with. When a
  // part does not match (the file changed), that upload is aborted and the
  // file sent anew. Once the object is proven (its size and the ETag its
  // parts make, by a HEAD), the key's other unfinished uploads are aborted,
  // and the metadata is confirmed. A completion answered NoSuchUpload
  // (its reply lost, and the request repeated) passes when that proof
  // does. A completion the service refuses aborts the upload. The file is
  // held as for SaveToS3; one that changed while it was sent has its
  // upload aborted, never completed. Lines of their own about continuing go
  // to `notices` (when given): "[INFO]  " lines for the user. *saved (when
  // given) is what was stored.
  Result<std::string> SaveLargeFileToS3(const std::string& bucketName,
                                        const std::string& fileName,
                                        const std::string& contentType, const io::File& reader,
                                        int64_t byteCount, const S3Options& options,
                                        int64_t chunkSize, std::ostream* notices = nullptr,
                                        SavedObject* saved = nullptr);
  // The unfinished upload that SaveLargeFileToS3 of this file in parts of
  // chunkSize bytes would continue or abort, looked up and matched against
  // the file (its parts' MD5s read locally) without sending any change.
  // A service that cannot list unfinished uploads has none (and, as for
  // SaveLargeFileToS3, a line to `notices` says so).
  Result<UnfinishedUpload> FindUnfinishedUpload(const std::string& bucketName,
                                                const std::string& fileName,
                                                const io::File& reader, int64_t chunkSize,
                                                std::ostream* notices = nullptr);

  // A client for another thread: a session of its own (its own
  // connection, the same settings and bandwidth cap) and the same
  // Connections budget. Made on the thread that owns this one. Its
  // transfers run beside others' (SharesConnections), so the ranges of its
  // large downloads take their further connections from the budget, and
  // read back in smaller blocks to keep the run's memory bounded.
  S3Client ForAnotherThread() const;
  bool SharesConnections() const { return sharesConnections_; }

  // endpoint + "/" + bucket + "/" + key, with no escaping.
  std::string ObjectURL(const std::string& bucketName, const std::string& key) const;

  s3::Session S3;  // the session with the service
  // The connections this client's transfers may hold at once, all
  // together (QRW_S3_MAX_CONCURRENCY): a caller that runs several
  // transfers side by side takes a slot for each transfer's own
  // connection, and the parts or ranges of a large one take a slot for
  // each further connection. Shared by copies of the client.
  std::shared_ptr<s3::ConnectionBudget> Connections =
      std::make_shared<s3::ConnectionBudget>(s3::MaxConcurrencyFromEnvironment());

 private:
  explicit S3Client(s3::Session session) : S3(std::move(session)) {}

  bool sharesConnections_ = false;  // made by ForAnotherThread

  // The HEAD, proof and metadata check after a multipart upload is
  // completed; aborts the key's other unfinished uploads once proven.
  Result<std::string> confirmUpload(const s3::Bucket& bucket, const std::string& fileName,
                                    const S3Options& options, const std::vector<s3::Part>& parts,
                                    const std::string& completedEtag,
                                    const std::vector<s3::Upload>& unfinished,
                                    const std::string& completedId, std::ostream* notices,
                                    SavedObject* saved);
};

struct BucketAndKeyParts {
  std::string bucket;
  std::string key;
};

// Takes an object URL apart: removes the first "<endpoint>/" (the endpoint in
// use), then splits at the first "/". Without a "/" the key is empty.
BucketAndKeyParts BucketNameAndKey(const std::string& uri);

// True when metadata has no entry under key; otherwise true only when that
// entry and s3headers[headerName] both have a first value and they are equal.
bool metadataMatches(const std::optional<S3Metadata>& metadata, const std::string& key,
                     const S3Metadata& s3headers, const std::string& headerName);

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_S3CLIENT_H_
