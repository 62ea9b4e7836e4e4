/*
 * Splits bag names into the institution ID and the name without its tar and multipart endings,
 * working on the text alone.
 */
#include "core/validation/bagname.h"

#include <vector>

#include "platform/re2.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw {
const re2::RE2& MultipartSuffix() {
  static const re2::RE2 pattern(R"(\.b\d+\.of\d+$)");
  return pattern;
}

Result<std::string> GetInstitutionFromBagName(std::string_view bagName) {
  std::string_view rest = bagName;
  if (rest.ends_with(".tar")) {
    rest.remove_suffix(4);
  }
  std::vector<std::string_view> parts = SplitAll(rest, '.');
  if (parts.size() < 2) {
    return Errorf(
        "Bag name '%s' should start with your institution ID,\n"
        "followed by a period and the object name.\n"
        "For example, 'miami.my_archive.tar' for a tar file,\n"
        "or 'miami.my_archive' for a directory.",
        bagName);
  }
  // Three parts are needed for a two-part ID, so that an object name remains: "inst.edu.tar"
  // leaves only "inst" and "edu", and gives "inst".
  if (parts.size() > 2 && (parts[1] == "edu" || parts[1] == "org")) {
    return Sprintf("%s.%s", parts[0], parts[1]);
  }
  return std::string(parts[0]);
}

Result<std::string> CleanBagName(std::string_view bagName) {
  if (bagName.size() < 5) {
    return Errorf("'%s' is not a valid tar file name", bagName);
  }
  // The last four bytes go first, because the pattern matches only at the end of the name.
  std::string name(bagName.substr(0, bagName.size() - 4));
  re2::RE2::Replace(&name, MultipartSuffix(), "");
  return name;
}

}  // namespace qrw
