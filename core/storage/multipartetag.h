// The ETag that S3 gives an object stored by multipart upload
// (s3::MultipartEtagBuilder), recomputed from the object's bytes as they
// pass: they are cut at the part sizes, and each part's MD5 goes to the
// builder. Checking a downloaded multipart object against its ETag needs
// the sizes of the parts it was uploaded with: usually one size for every
// part but the last, though S3 allows parts of unequal sizes. Most
// services tell part 1's by a HEAD of it; beside that size, those that
// common tools upload with and the whole MiB sizes that fit the object's
// size and part count are tried, all in the same pass (see s3fetchproof.h
// for what a failure to match means).
#ifndef QRW_CORE_STORAGE_MULTIPARTETAG_H_
#define QRW_CORE_STORAGE_MULTIPARTETAG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/io.h"
#include "platform/s3/parts.h"

namespace qrw {

// The number of parts of a multipart ETag (without its quotes):
// 32 hex digits, "-", a whole number of at least 1. None for any other text.
std::optional<int64_t> MultipartEtagParts(const std::string& etag);

// Whether a part size fits an object of `size` bytes in `parts` parts:
// every part but the last is `part_size` long, the last at most that.
bool PartSizeFits(int64_t part_size, int64_t size, int64_t parts);

// At most this many of the sizes common tools use are tried in one pass,
// and at most this many whole MiB sizes beside them: each costs an MD5 of
// every byte (the MD5s run side by side, see FanOutWriter).
inline constexpr size_t kMaxCommonPartSizes = 3;
inline constexpr size_t kMaxWholeMibPartSizes = 8;

// The part sizes to try for an object of `size` bytes stored in `parts`
// parts, best first, each once, all fitting (PartSizeFits): `given` (the
// service's, from a HEAD of part 1; 0 for none), then of 5 MiB and 8 MiB,
// each doubled while the parts would number more than 10,000, then 15, 16,
// 64 and 100 MiB, 500,000,000 bytes and 1 GiB (of these, at most
// kMaxCommonPartSizes), and then every whole number of MiB that fits, when
// no more than kMaxWholeMibPartSizes do (tools let their users choose the
// part size in MiB). One part: the object's size alone (every larger size
// gives the same ETag).
std::vector<int64_t> CandidatePartSizes(int64_t size, int64_t parts, int64_t given);

// Fed with an object's bytes in order, gives its multipart ETag for parts
// of `part_size` bytes, or of the sizes given.
class MultipartEtag : public io::Writer {
 public:
  explicit MultipartEtag(int64_t part_size) : part_sizes_{part_size} {}
  // Parts of these sizes in turn (each above 0; the last one repeats), for
  // an object whose parts are not all alike.
  explicit MultipartEtag(std::vector<int64_t> part_sizes) : part_sizes_(std::move(part_sizes)) {}

  Error Write(const void* buf, size_t size) override;

  // "<hex>-<parts>" of everything written (an empty object is one empty
  // part). Once.
  std::string Finish();

 private:
  void EndPart();
  int64_t PartSize() const;  // of the current part

  const std::vector<int64_t> part_sizes_;
  int64_t in_part_ = 0;  // bytes of the current part so far
  Digest part_{DigestAlgorithm::kMd5};
  s3::MultipartEtagBuilder etag_;  // of the parts ended
};

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_MULTIPARTETAG_H_
