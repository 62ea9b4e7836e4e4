// A test fixture for the S3 REST layer: a fresh bucket on the test binary's
// shared local S3 server, and sessions of it in the signing mode the test is
// run with. Parameterized by the signing mode, so that every test runs in
// both:
//
//   class MyTest : public qrw::testing::S3SessionFixture {};
//   INSTANTIATE_TEST_SUITE_P(Signatures, MyTest, qrw::testing::kBothSignatures,
//                            qrw::testing::SignatureName);
//   TEST_P(MyTest, Works) { bucket().List("", "", "", 10); }
#ifndef QRW_TESTING_S3_SESSION_FIXTURE_H_
#define QRW_TESTING_S3_SESSION_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/s3/session.h"
#include "testing/local_s3_server.h"

namespace qrw::testing {

inline const auto kBothSignatures =
    ::testing::Values(s3::SignatureVersion::kV2, s3::SignatureVersion::kV4);

inline std::string SignatureName(const ::testing::TestParamInfo<s3::SignatureVersion>& param_info) {
  return param_info.param == s3::SignatureVersion::kV2 ? "V2" : "V4";
}

class S3SessionFixture : public ::testing::TestWithParam<s3::SignatureVersion> {
 protected:
  void SetUp() override {
    auto server = LocalS3Server::Shared();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = server.value();
    // Unique within the run, as all of the binary's tests share the server.
    static int counter = 0;
    bucket_ = "t" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    Error created = server_->CreateBucket(bucket_);
    ASSERT_TRUE(created.ok()) << created.message();
  }

  const std::string& bucket_name() const { return bucket_; }
  LocalS3Server& server() { return *server_; }
  // The fixture's bucket, through a session signing in the test's mode.
  s3::Bucket session_bucket() const {
    return server_->NewSession(GetParam()).GetBucket(bucket_);
  }

 private:
  LocalS3Server* server_ = nullptr;
  std::string bucket_;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_S3_SESSION_FIXTURE_H_
