// Bag naming rules. A bag name is the institution ID, a period and the object
// name, optionally followed by ".tar": "miami.my_archive.tar". IDs may be
// two-part domains ("inst.edu", "inst.org"). A bag sent in several tar files
// carries a multipart suffix before ".tar": "miami.big_archive.b01.of12.tar".
#ifndef QRW_CORE_VALIDATION_BAGNAME_H_
#define QRW_CORE_VALIDATION_BAGNAME_H_

#include <string>
#include <string_view>

#include "platform/error.h"

// The patterns are handed out compiled; their users include <re2/re2.h>.
namespace re2 {
class RE2;
}  // namespace re2

namespace qrw {

// The multipart suffix at the end of a name: "\.b\d+\.of\d+$". Compiled once,
// shared read-only.
const re2::RE2& MultipartSuffix();

// The institution ID that starts `bagName` ("miami" of "miami.my_archive.tar",
// "inst.edu" of "inst.edu.my_bag"); an error when the name (".tar" set aside)
// has fewer than two period-separated parts.
Result<std::string> GetInstitutionFromBagName(std::string_view bagName);

// The tar file name `bagName` without its last four bytes and without a
// multipart suffix: "miami.big_archive.b01.of12.tar" gives
// "miami.big_archive". An error for names shorter than 5 bytes.
Result<std::string> CleanBagName(std::string_view bagName);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_BAGNAME_H_
