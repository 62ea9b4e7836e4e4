// How a failed curl transfer reads as an error: its kind, which says
// whether a new attempt may pass, and the cause (transport.h's kCause...)
// that a caller may give advice on.
#ifndef QRW_PLATFORM_S3_CURL_FAILURE_H_
#define QRW_PLATFORM_S3_CURL_FAILURE_H_

#include <curl/curl.h>

#include <string>

#include "platform/error.h"

namespace qrw::s3 {

// The cause a caller may advise on, by curl's code; "" for the others.
std::string CauseOf(CURLcode code);

// The kind of a failed transfer, by curl's code: the network's failures may
// pass on a new attempt; certificate, TLS, URL and protocol failures never.
ErrorKind KindOf(CURLcode code);

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_CURL_FAILURE_H_
