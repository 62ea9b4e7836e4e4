// What a reply's encryption headers say about the object's ETag.
#include "platform/s3/encryption.h"

namespace qrw::s3 {

bool EncryptedWithKey(const Response& reply) {
  return reply.Header("X-Amz-Server-Side-Encryption").rfind("aws:kms", 0) == 0 ||
         !reply.Header("X-Amz-Server-Side-Encryption-Customer-Algorithm").empty();
}

}  // namespace qrw::s3
