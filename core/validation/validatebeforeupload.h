// The check qrw_upload --validate makes of each file before it is sent: the
// file is validated as qrw_validate validates a tar file (validator.h), in
// one streaming read that writes nothing.
//
//   std::optional<std::string> refusal = ValidateBeforeUpload("miami.bag.tar");
//   if (refusal) { out << *refusal; }  // not sent
//
// A file that is not a tarred bag the repository will accept (whatever the
// reason: a bad name, a file that is not a tar, an unreadable tar, a failed
// profile check) gives the report to print in its place: an "[ERROR] " line
// naming the path as given, then the validator's reason, indented as
// qrw_validate indents it.
#ifndef QRW_CORE_VALIDATION_VALIDATEBEFOREUPLOAD_H_
#define QRW_CORE_VALIDATION_VALIDATEBEFOREUPLOAD_H_

#include <optional>
#include <string>

namespace qrw {

// Nothing when the file at `path` is a valid bag; otherwise the report that
// says why it is not sent, ending with a line feed.
std::optional<std::string> ValidateBeforeUpload(const std::string& path);

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_VALIDATEBEFOREUPLOAD_H_
