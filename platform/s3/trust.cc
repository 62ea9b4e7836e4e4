#include "platform/s3/trust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "platform/environment.h"
#include "platform/io.h"
#include "platform/strformat.h"

namespace qrw::s3 {
namespace {

// A bundle larger than this is no list of CA certificates (the system's
// own is well under a megabyte).
constexpr size_t kMaxBundleBytes = 64u << 20;

// The whole file, or the error of opening or reading it.
Result<std::string> ReadBundle(const std::string& path) {
  Result<io::File> file = io::File::Open(path);
  if (!file.ok()) {
    return file.error();
  }
  std::string bytes;
  char chunk[16384];
  for (;;) {
    Result<size_t> n = file->Read(chunk, sizeof chunk);
    if (!n.ok()) {
      return n.error();
    }
    if (n.value() == 0) {
      return bytes;
    }
    bytes.append(chunk, n.value());
    if (bytes.size() > kMaxBundleBytes) {
      return Error::New("the file is larger than 64 MiB");
    }
  }
}

// How many certificates the PEM blocks of `bytes` hold: the count the TLS
// library will load from the file, or -1 when a block cannot be decoded.
// Text between the blocks is skipped, as the TLS library skips it.
int CountPemCertificates(const std::string& bytes) {
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) {
    return -1;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) {
    return -1;
  }
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) {
      certificates++;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return certificates;
}

}  // namespace

CaBundle CaBundleFromEnvironment() {
  FirstSetting bundle = FirstSetInEnvironment({"AWS_CA_BUNDLE", "CURL_CA_BUNDLE"});
  return bundle.name != nullptr ? CaBundle{bundle.value, bundle.name} : CaBundle{};
}

Error CheckCaBundle(const CaBundle& bundle) {
  if (bundle.path.empty()) {
    return {};
  }
  Result<std::string> bytes = ReadBundle(bundle.path);
  Error err = bytes.ok() ? Error() : bytes.error();
  if (err.ok() && bytes->empty()) {
    err = Error::New("the file is empty");
  }
  if (err.failed()) {
    return Errorf("Cannot read the CA bundle %s named by %s: %v", bundle.path, bundle.variable,
                  err);
  }
  if (CountPemCertificates(bytes.value()) <= 0) {
    return Errorf(
        "The CA bundle %s named by %s is not a PEM file of certificates (blocks that begin "
        "with -----BEGIN CERTIFICATE-----)",
        bundle.path, bundle.variable);
  }
  return {};
}

}  // namespace qrw::s3
