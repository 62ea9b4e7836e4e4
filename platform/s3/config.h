// What a session with an S3 service is made from: where the service is, the
// region and credentials requests are signed for, which signature, which
// authorities to trust, the time-outs of every request and the bounds of its
// repeats. session.h reads them from the environment.
#ifndef QRW_PLATFORM_S3_CONFIG_H_
#define QRW_PLATFORM_S3_CONFIG_H_

#include <chrono>
#include <string>

#include "platform/s3/signer.h"
#include "platform/s3/transport_options.h"

namespace qrw::s3 {

inline constexpr char kDefaultEndpoint[] = "https://s3.amazonaws.com";

enum class SignatureVersion { kV2, kV4 };

struct Config {
  std::string endpoint = kDefaultEndpoint;  // scheme://host[:port][/path]
  std::string region = "us-east-1";
  Credentials credentials;
  SignatureVersion signature = SignatureVersion::kV4;
  std::string ca_bundle = {};  // PEM file of trusted CAs; "" for the system's
  TransportOptions timeouts = {};  // of every request
  // Attempts of one request, for all its failures together (see retry.h).
  int max_attempts = 3;
  // The time one request with its repeats may take before no further
  // attempt starts (see retry.h).
  std::chrono::seconds retry_budget = std::chrono::seconds(30 * 60);
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_CONFIG_H_
