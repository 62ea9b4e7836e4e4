// Fuzz target: any bytes as a tar file, checked as qrw_validate checks it:
// the one-pass read of the tar (tarstream.h) and the bag reader behind it,
// without and with the strict checks.
//
// Each input is written as <folder>/miami.fuzz.tar and validated twice.
// Validation writes nothing: anything else found in the folder afterwards,
// or the tar file changed, aborts as a finding; so does a bag that passes
// the strict checks but not the profile's, which they include. The holes
// of sparse files may expand to 64 MiB here, so that the bound on them is
// met within the per-input time limit that makes a stall a finding
// (fuzz/run.sh), beside the memory limit that makes a runaway one.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/validation/validator.h"
#include "fuzz/fuzz_input.h"
#include "platform/fs.h"

namespace {

std::string* folder = nullptr;
std::string* tarPath = nullptr;

[[noreturn]] void Fail(const std::string& what) { qrw::fuzz::Fail("fuzz_validate", what); }

using qrw::fuzz::ReadAll;

bool Validate(bool strict, std::string* reason) {
  qrw::Result<qrw::Validator> v = qrw::NewValidator(*tarPath);
  if (!v.ok()) Fail("no validator: " + v.error().message());
  v->Strict = strict;
  const bool valid = v->IsValid();
  if (valid != v->Failure.message().empty()) Fail("a verdict and its reason disagree");
  *reason = v->Failure.message();
  return valid;
}

// Only the tar file is in the folder, as it was written.
void CheckFolder(const std::string& input) {
  qrw::Error err = qrw::fs::Walk(
      *folder, [&](const std::string& path, const qrw::fs::FileInfo&) -> qrw::Error {
        if (path != *folder && path != *tarPath) Fail("validation wrote " + path);
        return {};
      });
  if (err.failed()) Fail("cannot walk the folder: " + err.message());
  if (ReadAll(*tarPath) != input) Fail("validation changed the tar file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  folder = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/fuzz_validate.XXXXXX");
  if (mkdtemp(folder->data()) == nullptr) Fail("cannot make a folder");
  tarPath = new std::string(*folder + "/miami.fuzz.tar");
  std::atexit([] { (void)qrw::fs::RemoveAll(*folder); });
  setenv("QRW_MAX_SPARSE_HOLE_BYTES", "67108864", 1);
  setenv("QRW_NO_PROGRESS", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = qrw::fuzz::Text(data, size);
  if (!qrw::fuzz::WriteAll(*tarPath, input)) Fail("cannot write " + *tarPath);
  std::string reason;
  std::string strictReason;
  const bool valid = Validate(false, &reason);
  const bool strictValid = Validate(true, &strictReason);
  if (strictValid && !valid) Fail("passes the strict checks but not the profile: " + reason);
  CheckFolder(input);
  return 0;
}
