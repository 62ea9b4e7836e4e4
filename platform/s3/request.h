// What the files of the S3 client share beyond its public interface: a
// request on a bucket or an object sent under the session's retry policy,
// and the MD5 of a range of a local file. Not for use outside
// platform/s3.
#ifndef QRW_PLATFORM_S3_REQUEST_H_
#define QRW_PLATFORM_S3_REQUEST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/s3/signer.h"
#include "platform/s3/transport.h"

namespace qrw::s3::internal {

struct Session;

// A request without a body (`key` empty: on the bucket itself), signed,
// sent and repeated as the retry policy allows; a reply outside 2xx becomes
// its error, as every request's does.
Result<Response> SendQuery(const Session& session, const std::string& bucket,
                           const std::string& method, const std::string& key,
                           QueryList query);

// The MD5 of `length` bytes of the file from `offset`; a file that ends
// sooner is an error.
Result<std::vector<uint8_t>> RangeMd5(const io::File& file, int64_t offset, int64_t length);

// Lower-case hexadecimal of the bytes.
std::string HexOf(const std::vector<uint8_t>& bytes);

}  // namespace qrw::s3::internal

#endif  // QRW_PLATFORM_S3_REQUEST_H_
