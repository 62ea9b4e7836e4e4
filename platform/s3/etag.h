// An ETag in its two written forms: bare, and quoted as If-Match needs it.
#ifndef QRW_PLATFORM_S3_ETAG_H_
#define QRW_PLATFORM_S3_ETAG_H_

#include <string>

namespace qrw::s3 {

// An ETag without its double quotes: listings and replies of some services
// give it bare, others quoted, and both name the same version.
std::string BareEtag(const std::string& etag);
// The ETag in the quoted form that If-Match needs.
std::string QuotedEtag(const std::string& etag);

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_ETAG_H_
