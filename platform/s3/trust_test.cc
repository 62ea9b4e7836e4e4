/*
 * Runs CheckCaBundle over files written to a temporary directory and compares its error messages
 * word for word. A table covers files that have content, each passing through the same write,
 * check and compare steps. The cases that end before certificates are counted, an empty file and
 * an empty path, follow on their own, then the system's bundle if present.
 */
#include "platform/s3/trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qrw::s3 {
namespace {

// A self-signed CA certificate made for this test (P-256, valid to 2126).
constexpr char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBijCCATGgAwIBAgIUIwdJsB5Kb64Nrp4tMCNdV7i/rQkwCgYIKoZIzj0EAwIw\n"
    "GjEYMBYGA1UEAwwPUXVhcnJvdyB0ZXN0IENBMCAXDTI2MTIyMTAyMDg1MVoYDzIx\n"
    "MjYxMTI3MDIwODUxWjAaMRgwFgYDVQQDDA9RdWFycm93IHRlc3QgQ0EwWTATBgcq\n"
    "hkjOPQIBBggqhkjOPQMBBwNCAAR180WRbu2hX5u/HnqUcNyc+wYiFoxQYr33FKVC\n"
    "fLT3N93c1pxfUTZ1aiEFhk+ilQ60/ozoutEwi/zEm0spFOhko1MwUTAdBgNVHQ4E\n"
    "FgQUOa0NyuchAe5x//C5O1NX1/bc6O4wHwYDVR0jBBgwFoAUOa0NyuchAe5x//C5\n"
    "O1NX1/bc6O4wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiAcxnzZ\n"
    "acctjjDSAPdT5vrBFJAp06VGwlKK5FZKfRUXYgIgJLnRBShzYEfsXEGYaEqe6UdF\n"
    "Kh32GE0mXDpjeQr4z98=\n"
    "-----END CERTIFICATE-----\n";

// The same certificate's public key: PEM, but no certificate.
constexpr char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEdfNFkW7toV+bvx56lHDcnPsGIhaM\n"
    "UGK99xSlQny09zfd3NacX1E2dWohBYZPopUOtP6M6LrRMIv8xJtLKRToZA==\n"
    "-----END PUBLIC KEY-----\n";

TEST(CaBundleTest, OnlyAFileOfPemCertificatesPasses) {
  qrw::testing::TempDir dir;
  std::string certificate(kCertificate);
  std::string broken = certificate;
  // Only the first four base64 characters change, so the BEGIN and END lines stay whole and the
  // block fails in decoding, not in being found. A new kCertificate must still contain "MIIB":
  // otherwise find gives npos and replace throws.
  broken.replace(broken.find("MIIB"), 4, "!!!!");
  struct Case {
    const char* name;
    std::string content;
    bool passes;
  };
  // One certificate is enough: a key beside it does not count against the file, while a key alone
  // leaves the count at 0.
  const Case cases[] = {
      {"one.pem", certificate, true},
      // Comments between the blocks are skipped, as the TLS library skips them.
      {"two.pem", "# test CA\n" + certificate + "\n# again\n" + certificate, true},
      {"key-and-cert.pem", kPublicKey + certificate, true},
      {"text.pem", "not a certificate\n", false},
      {"der.crt", std::string("\x30\x82\x01\x8a\x30\x82\x01\x31\xa0\x03", 10), false},
      {"key.pem", kPublicKey, false},
      {"broken.pem", broken, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before CheckCaBundle opens it.
    std::ofstream(path, std::ios::binary) << c.content;
    Error err = CheckCaBundle({path, "AWS_CA_BUNDLE"});
    if (c.passes) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      // A count of 0 (key.pem) and a failed decode, -1 (broken.pem), both give this message.
      EXPECT_EQ(err.message(), "The CA bundle " + path +
                                   " named by AWS_CA_BUNDLE is not a PEM file of certificates "
                                   "(blocks that begin with -----BEGIN CERTIFICATE-----)")
          << c.name;
    }
  }

  // Creates a file of zero bytes, which is refused at the reading step and so gets the other
  // message.
  std::ofstream(dir.path() + "/empty.pem");
  EXPECT_EQ(CheckCaBundle({dir.path() + "/empty.pem", "CURL_CA_BUNDLE"}).message(),
            "Cannot read the CA bundle " + dir.path() +
                "/empty.pem named by CURL_CA_BUNDLE: the file is empty");
  // An empty path returns before a file is opened.
  EXPECT_TRUE(CheckCaBundle({}).ok());  // the system store
  // The system's own bundle, where it has one, is such a file.
  const std::string system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (fs::Stat(system_bundle).ok()) {
    EXPECT_TRUE(CheckCaBundle({system_bundle, "AWS_CA_BUNDLE"}).ok());
  }
}

}  // namespace
}  // namespace qrw::s3
