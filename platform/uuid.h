// Random (version 4) UUIDs in their 36-character lower-case text form,
// from libuuid.
#ifndef QRW_PLATFORM_UUID_H_
#define QRW_PLATFORM_UUID_H_

#include <string>

namespace qrw {

std::string NewUuidV4();

}  // namespace qrw

#endif  // QRW_PLATFORM_UUID_H_
