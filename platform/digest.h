// Message digests on OpenSSL 3: MD5, SHA-1, SHA-224, SHA-256, SHA-384 and
// SHA-512, fed incrementally so that a stream can be hashed while it is
// written elsewhere.
#ifndef QRW_PLATFORM_DIGEST_H_
#define QRW_PLATFORM_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"

namespace qrw {

enum class DigestAlgorithm { kMd5, kSha1, kSha224, kSha256, kSha384, kSha512 };

// Also a Writer, so that it can stand beside a file in an io::MultiWriter.
class Digest : public io::Writer {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest() override;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Error Write(const void* data, size_t size) override {
    Update(data, size);
    return {};
  }

  // The digest of everything fed so far; the engine starts over afterwards.
  std::vector<uint8_t> Finish();
  // Finish() as lower-case hexadecimal.
  std::string FinishHex();

 private:
  DigestAlgorithm algorithm_;
  struct State;
  std::unique_ptr<State> state_;
};

// One-shot helpers.
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);


}  // namespace qrw

#endif  // QRW_PLATFORM_DIGEST_H_
