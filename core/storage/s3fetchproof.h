// What proves the bytes of a fetch to be the object's, and the verdict.
//
// One pass over the bytes, in order, feeds every digest the service's
// answers allow (the MD5, a SHA-256 when asked for, the CRC64NVME, the
// multipart ETag for each part size tried), side by side on workers
// (FanOutWriter). Then:
//   - a full-object CRC64NVME checksum that matches proves the bytes
//     whatever the ETag; one that does not is a mismatch;
//   - a plain ETag (not of an object encrypted with a KMS or customer's key)
//     must be the MD5 of the bytes;
//   - a multipart ETag proves them when one of the part sizes tried gives
//     it (CandidatePartSizes: the service's size of part 1, those common
//     tools use, the whole MiB sizes that fit). When none does, the sizes
//     were assumed, and the parts may be of unequal sizes: only when the
//     service tells the size of every part (HEAD ?partNumber=N) is the ETag
//     worked out from them, and a mismatch claimed; otherwise the bytes are
//     unproven.
#ifndef QRW_CORE_STORAGE_S3FETCHPROOF_H_
#define QRW_CORE_STORAGE_S3FETCHPROOF_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/multipartetag.h"
#include "core/storage/s3client.h"
#include "platform/crc64nvme.h"
#include "platform/digest.h"
#include "platform/fanout_writer.h"
#include "platform/pendingfile.h"
#include "platform/s3/session.h"

namespace qrw {

// What a HEAD of part 1 of a multipart object told.
struct FirstPart {
  bool answered = false;   // the service answers for single parts of it
  int64_t length = 0;      // part 1's length, when answered
  int64_t part_size = 0;   // that length, when all parts alike of it fit
};

// Asks for part 1 of the object `key` of `parts` parts. A service without
// parts refuses the request, or answers for the whole object: nothing is
// answered then, nor for an object encrypted with a KMS or a customer's
// key, whose ETag is made of no MD5s of the content. An error only when no
// reply came.
Result<FirstPart> AskFirstPart(const s3::Bucket& bucket, const S3Key& key, int64_t parts);

// The sizes of the object's `parts` parts, from a HEAD of each beyond the
// first (`first` is part 1's), up to `concurrency` at once; none unless the
// service tells every one and they add up to the object's size.
std::optional<std::vector<int64_t>> AskEveryPartSize(const s3::Bucket& bucket, const S3Key& key,
                                                     int64_t parts, int64_t first,
                                                     int concurrency);

// The checks of one fetch and the digests that the pass feeds.
class FetchChecks {
 public:
  // For the object `key` whose first reply (or HEAD) is `reply`.
  FetchChecks(const S3Key& key, const s3::Response& reply, const FirstPart& first,
              bool withSha256);

  // Feeds every digest; each write reaches them all before it returns.
  io::Writer& Writer() { return *fan_out_; }
  const FirstPart& first_part() const { return first_; }

  // The multipart ETag of the parts' true sizes, or none when they are not
  // known: asked for only where no size tried gave the ETag.
  using EtagOfEveryPart = std::function<std::optional<std::string>()>;

  // Fills the result's digests and its verdict: Proof, the MD5 flags and a
  // Warning on success, a kMismatch failure (Retry false) otherwise.
  // `every_part` is asked when the service answers for single parts.
  void Settle(FetchResult& result, const EtagOfEveryPart& every_part);

  // The ETag recomputed for parts of `part_size`, if it was tried.
  std::optional<std::string> TriedEtag(int64_t part_size) const;

 private:
  void SettleMultipart(FetchResult& result, const EtagOfEveryPart& every_part);

  FirstPart first_;
  bool md5_etag_ = false;  // the ETag is the MD5 of the content
  bool multipart_ = false;  // a multipart ETag made of the parts' MD5s
  std::optional<uint64_t> crc64_;
  std::vector<int64_t> part_sizes_;  // the multipart ETag is recomputed for each

  Digest md5_{DigestAlgorithm::kMd5};
  std::optional<Digest> sha256_;
  Crc64Nvme crc_;
  std::vector<std::unique_ptr<MultipartEtag>> etags_;  // one for each of part_sizes_
  std::vector<std::string> finished_;                  // their ETags, once settled
  std::unique_ptr<FanOutWriter> fan_out_;
};

// The multipart ETag of the first `size` bytes of `file` for parts of the
// sizes given, read back; none when the file cannot be read.
std::optional<std::string> MultipartEtagOfFile(const PendingFile& file, int64_t size,
                                               const std::vector<int64_t>& part_sizes);

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_S3FETCHPROOF_H_
