// Advice on the failures that the S3 service or the connection to it
// reports: one line for standard error that says what to do, where the
// failure's cause (Error::cause, its S3 code or the transport's cause) and
// the run's settings tell more than the service's own text. The one place
// that turns a service's answer into advice, for every storage program.
#ifndef QRW_CORE_PARTNER_SERVICEADVICE_H_
#define QRW_CORE_PARTNER_SERVICEADVICE_H_

#include <optional>
#include <string>

#include "platform/error.h"

namespace qrw {

// Where the run's credentials and endpoint came from.
struct AdviceContext {
  std::string configFile;            // the configuration file read
  bool keyFromEnvironment = false;   // the access key is AWS_ACCESS_KEY_ID's
  bool secretFromEnvironment = false;  // the secret is AWS_SECRET_ACCESS_KEY's
  bool environmentKeyUnused = false; // AWS_ACCESS_KEY_ID is set, but the file's key won
  bool exampleKey = false;           // the file's key is the sample's example key
  bool sessionToken = false;         // requests carry AWS_SESSION_TOKEN
  std::string caBundleVariable;      // AWS_CA_BUNDLE or CURL_CA_BUNDLE when one names a file
  std::string endpoint;              // scheme://host[:port] of the requests
};

// "Hint: ..." (no line feed) for a failure there is advice on, else nothing.
std::optional<std::string> ServiceAdvice(const Error& err, const AdviceContext& context);

}  // namespace qrw

#endif  // QRW_CORE_PARTNER_SERVICEADVICE_H_
