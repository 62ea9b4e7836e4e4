/*
 * Picks the digests that can prove a fetched object, then turns them into a verdict. What
 * AskFirstPart learns goes into the FetchChecks constructor, which chooses the digests and joins
 * them behind one writer; the fetched bytes must all pass through that writer before Settle is
 * called, once. Settle looks at the CRC64NVME first, then at the ETag, and asks its callback for
 * an exact multipart ETag only as a last resort. AskEveryPartSize and MultipartEtagOfFile give the
 * two halves of such an answer: the true part sizes, and the ETag worked out from the file with
 * them.
 */
#include "core/storage/s3fetchproof.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/ordered_run.h"
#include "platform/parallelism.h"
#include "platform/s3/encryption.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw {
namespace {

// What the file is read back in, for the ETag of every part's true size.
constexpr int64_t kReadBackBlock = int64_t{4} << 20;

// The full-object CRC64NVME checksum the reply gives, if any.
std::optional<uint64_t> fullObjectCrc64(const s3::Response& reply) {
  const std::string type = reply.Header("X-Amz-Checksum-Type");
  // A reply that names no type is taken as full-object; any other type, such as a checksum
  // composed from those of the parts, cannot be compared with a CRC of the whole stream.
  if (!type.empty() && type != "FULL_OBJECT") {
    return std::nullopt;
  }
  return ParseCrc64NvmeBase64(reply.Header("X-Amz-Checksum-Crc64nvme"));
}

void failMismatch(FetchResult& result, const std::string& message) {
  result.Fail(Error::New(ErrorKind::kMismatch, message));
  result.Retry = false;
}

void proveByEtag(FetchResult& result) {
  result.Md5Verifiable = result.Md5Verified = true;
  result.Proof = Verification::kProvenByMultipartEtag;
}

// The length of part `number` as a reply for it gives it; -1 for a reply
// that does not answer for that one part of an object of `parts` parts.
int64_t partLength(const Result<s3::Response>& head, const S3Key& key, int64_t parts) {
  if (!head.ok() || head->status < 200 || head->status >= 300 ||
      s3::EncryptedWithKey(head.value())) {
    return -1;
  }
  const std::string count = head->Header("X-Amz-Mp-Parts-Count");
  const int64_t length = head->ContentLength();
  // A missing parts count is accepted, so the length has to expose a service that ignores the part
  // number: for a 20 MiB object of 3 parts, a reply of 20 MiB describes the whole object and gives
  // -1.
  if ((!count.empty() && count != std::to_string(parts)) || length <= 0 ||
      length > key.Size || (parts > 1 && length == key.Size)) {
    return -1;
  }
  return length;
}

}  // namespace

Result<FirstPart> AskFirstPart(const s3::Bucket& bucket, const S3Key& key, int64_t parts) {
  Result<s3::Response> head = bucket.HeadPart(key.Key, 1);
  if (!head.ok()) {
    return head.error();
  }
  FirstPart first;
  const int64_t length = partLength(head, key, parts);
  if (length > 0) {
    first.answered = true;
    first.length = length;
    // A length that does not fit equal parts leaves part_size 0 but answered true, which still
    // lets SettleMultipart ask for the exact ETag.
    first.part_size = PartSizeFits(length, key.Size, parts) ? length : 0;
  }
  return first;
}

std::optional<std::vector<int64_t>> AskEveryPartSize(const s3::Bucket& bucket, const S3Key& key,
                                                     int64_t parts, int64_t first,
                                                     int concurrency) {
  // S3 allows at most 10000 parts; the lower bound also makes sizes[0] exist.
  if (parts < 1 || parts > 10000) {
    return std::nullopt;
  }
  // Parts nobody gets to ask for keep -1, which the summing loop rejects.
  std::vector<int64_t> sizes(static_cast<size_t>(parts), -1);
  sizes[0] = first;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int64_t> next{2};
  std::vector<s3::Bucket> handles;
  const int64_t workers = std::clamp<int64_t>(concurrency, 1, parts - 1);
  for (int64_t w = 0; parts > 1 && w < workers; ++w) {
    handles.push_back(bucket.Detached(stop));
  }
  RunWorkers(handles.size(), [&](size_t w) {
    // The atomic counter hands each part number to one worker, so they write to different elements
    // of sizes without a lock. With 5 parts the numbers 2 to 5 are asked for, and a worker that
    // draws 6 leaves.
    for (int64_t n = next++; n <= parts && !stop->load(); n = next++) {
      const int64_t length =
          partLength(handles[w].HeadPart(key.Key, static_cast<int>(n)), key, parts);
      sizes[static_cast<size_t>(n - 1)] = length;
      if (length < 0) stop->store(true);  // one untold size leaves them all unknown
    }
  });
  int64_t total = 0;
  for (int64_t s : sizes) {
    if (s <= 0) return std::nullopt;
    total += s;
  }
  // Sizes that are each plausible may still not describe this object: 8, 8 and 4 MiB pass only for
  // one of 20 MiB.
  if (total != key.Size) {
    return std::nullopt;
  }
  return sizes;
}

FetchChecks::FetchChecks(const S3Key& key, const s3::Response& reply, const FirstPart& first,
                         bool withSha256)
    : first_(first) {
  const std::string etag = s3::BareEtag(key.ETag);
  const bool encrypted = s3::EncryptedWithKey(reply);
  const std::optional<int64_t> parts = MultipartEtagParts(etag);
  // With a key-encrypted object both flags stay false, so the ETag is not consulted and only a
  // CRC64NVME can prove the bytes.
  md5_etag_ = !encrypted && etag.find('-') == std::string::npos;
  multipart_ = parts && !encrypted;
  crc64_ = fullObjectCrc64(reply);
  // The MD5 is computed whatever the proof will be, since Settle reports it as LocalMd5. These
  // pointers lead into this object, so it must stay where it was built while the writer is in use.
  std::vector<io::Writer*> writers = {&md5_};
  if (withSha256) {
    writers.push_back(&sha256_.emplace(DigestAlgorithm::kSha256));
  }
  if (crc64_) {
    writers.push_back(&crc_);
  } else if (multipart_) {
    // A matching CRC64NVME proves the bytes whatever their parts: the ETag
    // is worked out only without one.
    part_sizes_ = CandidatePartSizes(key.Size, *parts, first.part_size);
  }
  for (int64_t size : part_sizes_) {
    // Each digest is allocated on its own, so the pointers already handed to writers stay valid
    // when etags_ grows.
    etags_.push_back(std::make_unique<MultipartEtag>(size));
    writers.push_back(etags_.back().get());
  }
  // As the last member declared, the writer is destroyed before the digests it points at.
  fan_out_ = std::make_unique<FanOutWriter>(std::move(writers), ThreadsPerTask());
}

std::optional<std::string> FetchChecks::TriedEtag(int64_t part_size) const {
  // finished_ is filled by Settle in the order of part_sizes_, so the indexes agree; before that
  // it is empty and nothing is found.
  for (size_t i = 0; i < part_sizes_.size() && i < finished_.size(); ++i) {
    if (part_sizes_[i] == part_size) return finished_[i];
  }
  return std::nullopt;
}

// Writer() must not be used from here on, as the writer it dereferences is gone after the first
// step.
void FetchChecks::Settle(FetchResult& result, const EtagOfEveryPart& every_part) {
  fan_out_.reset();  // every write has reached the digests
  const std::vector<uint8_t> md5 = md5_.Finish();
  result.LocalMd5 = HexEncode(md5);
  if (sha256_) result.LocalSha256 = sha256_->FinishHex();
  for (const auto& etag : etags_) finished_.push_back(etag->Finish());
  // Checked ahead of the ETag, so a differing CRC fails the fetch even when the MD5 would match.
  if (crc64_ && crc_.Value() != *crc64_) {
    return failMismatch(result, Sprintf("Our crc64nvme checksum '%s' does not match the S3 "
                                        "crc64nvme checksum '%s'",
                                        Crc64NvmeBase64(crc_.Value()), Crc64NvmeBase64(*crc64_)));
  }
  if (md5_etag_) {
    result.Md5Verifiable = true;
    // Without a match this stays false even if the fetch succeeds: a CRC that matched above then
    // outweighs the differing MD5, and the proof becomes kProvenByCrc64.
    result.Md5Verified = result.LocalMd5 == AsciiLower(result.RemoteMd5);
    if (result.Md5Verified) {
      result.Proof = Verification::kProvenByMd5;
    } else if (!crc64_) {
      return failMismatch(result, Sprintf("Our md5 sum '%x' does not match the S3 md5 sum '%s'",
                                          md5, result.RemoteMd5));
    }
  } else if (multipart_ && !crc64_) {
    SettleMultipart(result, every_part);
    if (!result.ErrorMessage.empty()) return;
  }
  // A CRC that differed has already returned, so one present here has matched.
  if (result.Proof == Verification::kUnproven && crc64_) {
    result.Proof = Verification::kProvenByCrc64;
  }
  // Nothing contradicted the bytes, so the result carries a warning and no failure.
  if (result.Proof == Verification::kUnproven) {
    result.Warning = result.RemoteMd5.find('-') != std::string::npos
                         ? Sprintf("Skipping md5 check on %s: this was a multi-part upload",
                                   result.Key)
                         : Sprintf("Skipping md5 check on %s: its ETag is no MD5 of its content "
                                   "(encrypted with a key)",
                                   result.Key);
  }
}

// Proven when a part size tried gives the ETag; a mismatch only when the
// true size of every part gives another.
void FetchChecks::SettleMultipart(FetchResult& result, const EtagOfEveryPart& every_part) {
  const std::string wanted = AsciiLower(result.RemoteMd5);
  if (std::find(finished_.begin(), finished_.end(), wanted) != finished_.end()) {
    return proveByEtag(result);
  }
  if (!first_.answered || !every_part) {
    return;  // the sizes were assumed: unproven, not a mismatch
  }
  const std::optional<std::string> exact = every_part();
  if (!exact) {
    return;
  }
  // Set only once an exact ETag exists, so a mismatch reads as verifiable but not verified, while
  // the early returns above leave both flags alone.
  result.Md5Verifiable = true;
  if (*exact == wanted) {
    return proveByEtag(result);
  }
  failMismatch(result, Sprintf("Our md5 sum '%s' does not match the S3 md5 sum '%s'", *exact,
                               result.RemoteMd5));
}

std::optional<std::string> MultipartEtagOfFile(const PendingFile& file, int64_t size,
                                               const std::vector<int64_t>& part_sizes) {
  MultipartEtag etag(part_sizes);
  // At least one byte is allocated, even for size 0, where the loop does not run. A 10 MiB file is
  // read as 4, 4 and 2 MiB.
  std::vector<char> block(static_cast<size_t>(std::min(kReadBackBlock, std::max<int64_t>(size, 1))));
  for (int64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(block.size())));
    if (file.ReadAt(block.data(), n, at).failed() || etag.Write(block.data(), n).failed()) {
      return std::nullopt;
    }
    // Advances by the full amount asked for, so it relies on ReadAt either filling the block or
    // failing.
    at += static_cast<int64_t>(n);
  }
  return etag.Finish();
}

}  // namespace qrw
