#include "platform/environment.h"
#include "platform/s3/trust.h"


#include "platform/io.h"
#include "platform/strformat.h"

namespace qrw::s3 {

CaBundle CaBundleFromEnvironment() {
  FirstSetting bundle = FirstSetInEnvironment({"AWS_CA_BUNDLE", "CURL_CA_BUNDLE"});
  return bundle.name != nullptr ? CaBundle{bundle.value, bundle.name} : CaBundle{};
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
