// CRC-64/NVME: the reflected CRC-64 of polynomial 0x9A6C9329AC4BC9B5
// (reflected form), initial value and final XOR all ones; "123456789"
// gives 0xAE8B14860A799888. S3 stores it as an object's full-object
// checksum (x-amz-checksum-crc64nvme: base64 of the 8 big-endian bytes).
//
// Fed as a stream passes, so it must never limit a download: on a CPU with
// carry-less multiply (PCLMULQDQ) the bulk is folded 128 bytes at a time
// with it; elsewhere a slicing-by-16 table loop does the work.
#ifndef QRW_PLATFORM_CRC64NVME_H_
#define QRW_PLATFORM_CRC64NVME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io.h"

namespace qrw {

// Also a Writer, so that it can stand beside a file in an io::MultiWriter.
class Crc64Nvme : public io::Writer {
 public:
  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Error Write(const void* data, size_t size) override {
    Update(data, size);
    return {};
  }

  // The CRC of everything fed so far (feeding may go on).
  uint64_t Value() const { return ~state_; }

 private:
  uint64_t state_ = ~uint64_t{0};  // the register, before the final XOR
};

// The CRC of `data` in one call.
uint64_t Crc64NvmeOf(std::string_view data);

// The header form: base64 of the value's 8 bytes, most significant first.
std::string Crc64NvmeBase64(uint64_t value);
// The value of a header's text; none unless it is 12 base64 characters
// that decode to exactly 8 bytes.
std::optional<uint64_t> ParseCrc64NvmeBase64(std::string_view text);

namespace crc64nvme_internal {
// The register after feeding `data`, by each loop alone (tests compare
// them); the carry-less one only where HaveCarrylessMultiply().
uint64_t UpdateWithTables(uint64_t state, const uint8_t* data, size_t size);
uint64_t UpdateWithCarrylessMultiply(uint64_t state, const uint8_t* data, size_t size);
bool HaveCarrylessMultiply();
}  // namespace crc64nvme_internal

}  // namespace qrw

#endif  // QRW_PLATFORM_CRC64NVME_H_
