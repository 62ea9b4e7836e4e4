// The body of a put or a part, and the MD5 checks around it.
#include "platform/s3/put_body.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "platform/progress.h"
#include "platform/s3/encryption.h"
#include "platform/s3/etag.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw::s3::internal {

Result<std::vector<uint8_t>> FileMd5(const io::File& file, int64_t offset, int64_t length) {
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk);
  Digest md5(DigestAlgorithm::kMd5);
  // A short read is fine, since `done` grows by what came back: 2.5 MiB takes at least three
  // reads, the last asking for no more than the 512 KiB left.
  for (int64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, length - done));
    Result<size_t> n = file.ReadAt(buf.data(), want, offset + done);
    if (!n.ok()) {
      return n.error();
    }
    // Without this, a file cut short would leave `done` unchanged and the loop would never end.
    if (n.value() == 0) {
      return Errorf("%s ended after %d of %d bytes", file.path(), done, length);
    }
    md5.Update(buf.data(), n.value());
    done += static_cast<int64_t>(n.value());
  }
  return md5.Finish();
}

std::string ContentMd5(const std::vector<uint8_t>& md5) {
  return Base64(std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()));
}

PutBody::PutBody(io::Reader& reader, int64_t length)
    : reader_(&reader), file_(dynamic_cast<io::File*>(&reader)), length_(length) {
  // A file that cannot seek, such as a pipe, is handled as a stream: `file_` goes back to null and
  // Fill reads through `reader_`.
  if (file_ != nullptr && (start_ = ::lseek(file_->fd(), 0, SEEK_CUR)) < 0) {
    file_ = nullptr;
  }
}

// `reader_` stays null here; Fill does not touch it while `file_` is set.
PutBody::PutBody(const io::File& file, int64_t start, int64_t length)
    : file_(&file), length_(length), start_(start) {}

Result<size_t> PutBody::Fill(char* buf, size_t size) {
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length_ - sent_));
  if (want == 0) {
    return want;
  }
  Result<size_t> n = file_ != nullptr ? file_->ReadAt(buf, want, start_ + sent_)
                                      : reader_->Read(buf, want);
  if (!n.ok()) {
    return n.error();
  }
  if (n.value() == 0) {
    return Errorf("the stream ended after %d of %d bytes", sent_, length_);
  }
  // Runs after the read but before `sent_` moves, so on an error the caller gets no count for the
  // final bytes. An empty body returns above and skips the check; a repeat after Rewind runs it
  // again.
  if (end_check_ && sent_ + static_cast<int64_t>(n.value()) == length_) {
    if (Error err = end_check_(); err.failed()) {
      return err;
    }
  }
  if (known_md5_.empty()) {
    md5_.Update(buf, n.value());
  }
  sent_ += static_cast<int64_t>(n.value());
  progress::CountBytes(static_cast<int64_t>(n.value()));
  return n.value();
}

bool PutBody::Rewind() {
  if (file_ == nullptr && sent_ > 0) {
    return false;
  }
  // Takes back the bytes already counted, so a repeated body is not counted twice in the progress.
  progress::CountBytes(-sent_);  // sent again
  sent_ = 0;
  (void)md5_.Finish();  // starts over
  return true;
}

// The lambda holds a share of the body, keeping it alive as long as the call; Rewinder must get
// the same body, as both work on its `sent_`.
BodySource PutBody::Source(std::shared_ptr<PutBody> body) {
  return [body](char* buf, size_t size) { return body->Fill(buf, size); };
}

std::function<bool()> PutBody::Rewinder(std::shared_ptr<PutBody> body) {
  return [body] { return body->Rewind(); };
}

Error CheckStoredMd5(const Response& reply, const std::string& sent_md5, const std::string& what) {
  const std::string etag = BareEtag(reply.Header("Etag"));
  // A multipart ETag such as 32 digits plus "-3" is 34 characters long, so it is not compared.
  const bool plain =
      etag.size() == 32 && etag.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!plain || EncryptedWithKey(reply)) {
    return {};
  }
  // Only the ETag is lowered, so `sent_md5` must already be lower-case hex.
  const std::string stored = AsciiLower(etag);
  if (stored == sent_md5) {
    return {};
  }
  return Errorf("the MD5 of %s as stored, %s, does not match the MD5 of the bytes sent, %s", what,
                stored, sent_md5);
}

}  // namespace qrw::s3::internal
