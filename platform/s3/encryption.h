// Whether a reply's object is encrypted with a key of its own. Its ETag is
// then made of no MD5 of the content, so nothing may be proven by it or
// against it (a put's stored MD5, a download's check).
#ifndef QRW_PLATFORM_S3_ENCRYPTION_H_
#define QRW_PLATFORM_S3_ENCRYPTION_H_

#include "platform/s3/transport.h"

namespace qrw::s3 {

// Whether the object a reply describes is encrypted with a KMS key or a
// customer's key: its ETag is then made of no MD5 of the content.
bool EncryptedWithKey(const Response& reply);

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_ENCRYPTION_H_
