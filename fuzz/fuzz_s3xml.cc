// Fuzz target: the readers of S3 reply bodies (error documents, listings,
// multipart upload starts) on any bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "platform/s3/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = qrw::fuzz::Text(data, size);
  (void)qrw::s3::ParseErrorReply(body);
  (void)qrw::s3::ParseListReply(body);
  (void)qrw::s3::ParseUploadId(body);
  return 0;
}
