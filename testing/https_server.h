// An HTTPS endpoint on loopback for the tests of trust: a CA made for the
// test signs a certificate for one name (an IP address or a host name), and
// `openssl s_server -www` serves with it. Every request is answered with a
// status page of its own, no S3 reply: what a test looks at is whether the
// TLS handshake was accepted.
//
//   auto https = HttpsTestServer::Start(dir, "127.0.0.1");
//   ... AWS_ENDPOINT_URL_S3=(*https)->endpoint(), AWS_CA_BUNDLE=(*https)->ca_file() ...
#ifndef QRW_TESTING_HTTPS_SERVER_H_
#define QRW_TESTING_HTTPS_SERVER_H_

#include <memory>
#include <string>

#include "platform/error.h"
#include "testing/background_process.h"

namespace qrw::testing {

class HttpsTestServer {
 public:
  // Makes the CA and the certificate in `dir` (which must exist) and starts
  // serving on a free 127.0.0.1 port.
  static Result<std::unique_ptr<HttpsTestServer>> Start(const std::string& dir,
                                                        const std::string& certified_name);

  // "https://127.0.0.1:PORT"
  const std::string& endpoint() const { return endpoint_; }
  // The PEM file of the CA that signed the server's certificate.
  const std::string& ca_file() const { return ca_file_; }

 private:
  HttpsTestServer() = default;

  std::unique_ptr<BackgroundProcess> process_;
  std::string endpoint_;
  std::string ca_file_;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_HTTPS_SERVER_H_
