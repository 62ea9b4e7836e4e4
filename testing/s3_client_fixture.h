// A test fixture for the storage layer: the bucket of S3SessionFixture and an
// S3Client pointed at its server, made the way the programs make theirs
// (endpoint and signing mode from the environment). Parameterized by the
// signing mode, so that every test runs in both:
//
//   class MyTest : public qrw::testing::S3ClientFixture {};
//   INSTANTIATE_TEST_SUITE_P(Signatures, MyTest, qrw::testing::kBothSignatures,
//                            qrw::testing::SignatureName);
//   TEST_P(MyTest, Works) { client().ListBucket(bucket(), 0); }
//
// ScriptedPeer points an S3Client at a FaultServer instead, for what s3rver
// cannot show.
#ifndef QRW_TESTING_S3_CLIENT_FIXTURE_H_
#define QRW_TESTING_S3_CLIENT_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/storage/s3client.h"
#include "platform/s3/session.h"
#include "testing/fault_server.h"
#include "testing/local_s3_server.h"
#include "testing/s3_session_fixture.h"
#include "testing/scoped_env.h"

namespace qrw::testing {

using StringReader = io::StringReader;

class S3ClientFixture : public S3SessionFixture {
 protected:
  void SetUp() override {
    S3SessionFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    env_.emplace(std::vector<std::pair<std::string, std::string>>{
        {"AWS_ENDPOINT_URL_S3", server().endpoint()},
        {"QRW_S3_SIGNATURE_VERSION", GetParam() == s3::SignatureVersion::kV2 ? "2" : "4"}});
    client_.emplace(
        S3Client::NewS3ClientExplicitAuth("us-east-1", kS3rverAccessKey, kS3rverSecretKey).value());
  }

  S3Client& client() { return *client_; }
  const std::string& bucket() const { return bucket_name(); }

  // Stores `content` under `key` in the fixture's bucket.
  void Put(const std::string& key, const std::string& content) {
    auto reader = std::make_unique<StringReader>(content);
    Result<std::string> url = client().SaveToS3(bucket(), key, "application/x-tar", *reader,
                                                static_cast<int64_t>(content.size()), {});
    ASSERT_TRUE(url.ok()) << url.error().message();
  }

 private:
  std::optional<ScopedEnv> env_;
  std::optional<S3Client> client_;
};

// A scripted peer and an S3Client made against it from the environment.
struct ScriptedPeer {
  explicit ScriptedPeer(FaultServer::Handler handler)
      : server(std::move(handler)), env({{"AWS_ENDPOINT_URL_S3", server.endpoint()}}),
        client(S3Client::NewS3ClientExplicitAuth("us-east-1", "id", "secret").value()) {}
  FaultServer server;
  ScopedEnv env;
  S3Client client;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_S3_CLIENT_FIXTURE_H_
