// The body of a put or a part, and the MD5 checks around it. Not for use
// outside platform/s3.
#ifndef QRW_PLATFORM_S3_PUT_BODY_H_
#define QRW_PLATFORM_S3_PUT_BODY_H_

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/s3/transport.h"
#include "platform/strformat.h"

namespace qrw::s3::internal {

// The MD5 of `length` bytes of the file from `offset`, read by offset: the
// pass just before the same bytes are sent, which finds them in the page
// cache. A file that ends sooner is an error.
Result<std::vector<uint8_t>> FileMd5(const io::File& file, int64_t offset, int64_t length);

// Where the parts of a file lie: part i (from 0) holds `part_size` bytes
// from i * part_size, the last one fewer.
struct PartLayout {
  const io::File& file;
  int64_t part_size;
  int64_t size;

  int64_t offset(int64_t index) const { return index * part_size; }
  int64_t length(int64_t index) const { return std::min(part_size, size - offset(index)); }
};

// The "Content-MD5" value of a digest: its 16 bytes in base64.
std::string ContentMd5(const std::vector<uint8_t>& md5);

// Compares a stored object's (or part's) ETag with the MD5 of the bytes
// sent, when the ETag is a plain MD5: "" + 32 hex digits in quotes, from a
// reply without server-side encryption by KMS or a customer's key (whose
// ETags are no MD5 of the content). `what` names the object or part.
Error CheckStoredMd5(const Response& reply, const std::string& sent_md5, const std::string& what);

// The body of a put or a part: exactly `length` bytes, and their MD5. A
// stream that ends sooner fails the request (the service would wait for the
// rest for ever), and one that holds more is not read past it (the rest
// would corrupt the connection). A local file is read by offset from where
// the body starts, so that a repeat of the request reads it again from
// there; another stream can be repeated only while nothing has been taken
// from it.
class PutBody {
 public:
  PutBody(io::Reader& reader, int64_t length);
  PutBody(const io::File& file, int64_t start, int64_t length);

  // Up to `size` bytes of the body into `buf`.
  Result<size_t> Fill(char* buf, size_t size);
  // Moves back to the body's start for a repeat; false when that cannot
  // be done (a stream that is no file, once read from).
  bool Rewind();

  // Takes the MD5 of the bytes from a pass made before sending (see
  // FileMd5), in place of one taken as they are sent: the service checks
  // the bytes it gets against it (Content-MD5).
  void SetMd5(const std::vector<uint8_t>& md5) { known_md5_ = HexEncode(md5); }
  // Runs `check` before the body's last bytes are handed over: its error
  // fails the body, and so the request, before it is complete.
  void SetEndCheck(std::function<Error()> check) { end_check_ = std::move(check); }
  // The file the body is read from at `start()`, or null for a stream.
  const io::File* file() const { return file_; }
  int64_t start() const { return start_; }

  // The MD5 of the bytes sent, in hex; once, after the request.
  std::string Md5Hex() { return known_md5_.empty() ? md5_.FinishHex() : known_md5_; }

  // The call's body source and rewind, sharing this body.
  static BodySource Source(std::shared_ptr<PutBody> body);
  static std::function<bool()> Rewinder(std::shared_ptr<PutBody> body);

 private:
  io::Reader* reader_ = nullptr;
  const io::File* file_;
  int64_t length_;
  off_t start_ = 0;
  int64_t sent_ = 0;
  std::string known_md5_;  // hex, when taken before sending
  std::function<Error()> end_check_;
  Digest md5_{DigestAlgorithm::kMd5};
};

}  // namespace qrw::s3::internal

#endif  // QRW_PLATFORM_S3_PUT_BODY_H_
