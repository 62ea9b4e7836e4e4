#include "core/validation/validatebeforeupload.h"

#include <utility>

#include "core/validation/validator.h"
#include "platform/strformat.h"

namespace qrw {

namespace {

std::string refusal(const std::string& path, const std::string& reason) {
  // Only the first line of a multi-line report is indented, as
  // qrw_validate prints it.
  return Sprintf("[ERROR] Not uploading '%s': it is not a valid Quarrow bag, for the following "
                 "reasons:\n  %s\n",
                 path, reason);
}

}  // namespace

std::optional<std::string> ValidateBeforeUpload(const std::string& path) {
  Result<Validator> validator = NewValidator(path);
  if (!validator.ok()) {
    return refusal(path, validator.error().message());
  }
  if (validator->IsValid()) {
    return std::nullopt;
  }
  return refusal(path, validator->Failure.message());
}

}  // namespace qrw
