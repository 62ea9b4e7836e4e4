#include "platform/s3/trust.h"

#include <cstdlib>

#include "platform/io.h"
#include "platform/strformat.h"

namespace qrw::s3 {

CaBundle CaBundleFromEnvironment() {
  for (const char* name : {"AWS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      return CaBundle{value, name};
    }
  }
  return CaBundle{};
}

Error CheckCaBundle(const CaBundle& bundle) {
  if (bundle.path.empty()) {
    return {};
  }
  Result<io::File> file = io::File::Open(bundle.path);
  Error err = file.ok() ? Error() : file.error();
  if (!err) {
    char byte = 0;
    Result<size_t> n = file->Read(&byte, 1);
    if (!n.ok()) {
      err = n.error();
    } else if (n.value() == 0) {
      err = Error::New("the file is empty");
    }
  }
  if (err) {
    return Errorf("Cannot read the CA bundle %s named by %s: %v", bundle.path, bundle.variable,
                  err);
  }
  return {};
}

}  // namespace qrw::s3
