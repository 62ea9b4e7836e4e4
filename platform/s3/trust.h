// Which certificate authorities the S3 client trusts.
//
// By default the system's store. AWS_CA_BUNDLE (the AWS tools' variable),
// else CURL_CA_BUNDLE, names a PEM file of CA certificates to trust instead,
// for a private or campus CA. Verification of the peer and of its host name
// stays on in every case.
#ifndef QRW_PLATFORM_S3_TRUST_H_
#define QRW_PLATFORM_S3_TRUST_H_

#include <string>

#include "platform/error.h"

namespace qrw::s3 {

struct CaBundle {
  std::string path;      // "" for the system store
  std::string variable;  // the environment variable that named it
};

// AWS_CA_BUNDLE, else CURL_CA_BUNDLE (empty values count as unset).
CaBundle CaBundleFromEnvironment();

// An error naming the file and its variable when the bundle cannot be read
// or holds no PEM certificate (a DER file, a key, any other text), so that
// such a file stops a program at start-up instead of failing every request;
// none for the system store.
Error CheckCaBundle(const CaBundle& bundle);

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_TRUST_H_
