// When and how the S3 client tries a request again.
//
// Only transient failures are tried again: a connection that failed or was
// cut, a time-out, a body cut short, the statuses 500, 502, 503, 504 and 429,
// and the S3 error codes RequestTimeout, SlowDown and InternalError. Between
// attempts the client waits with exponential back-off and full jitter: a
// random time of up to min(20 s, 100 ms * 2^n) before repeat n, cut short by
// an interrupt. After an interrupt nothing is tried again.
#ifndef QRW_PLATFORM_S3_RETRY_H_
#define QRW_PLATFORM_S3_RETRY_H_

#include <string>

#include "platform/s3/transport.h"

namespace qrw::s3 {

// The <Code> of an S3 error reply's body, or "".
std::string ErrorCode(const Response& response);

// Whether a refused reply may pass on a new attempt.
bool TransientReply(const Response& response);

// Waits before repeat number `repeat` (1 for the second attempt).
void BackOff(int repeat);

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_RETRY_H_
