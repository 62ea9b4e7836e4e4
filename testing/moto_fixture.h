// A test fixture for tests against moto (testing/moto_server.h), the peer
// that verifies every signature: the test binary's shared server, or a skip
// that says why where moto is not installed. Parameterized by the signing
// mode. A failing test prints what moto logged while it ran, so that a
// refusal or a server error of the peer explains itself.
//
//   class MyTest : public qrw::testing::MotoFixture {};
//   TEST_P(MyTest, Works) { moto_->CreateBucket("b"); }
#ifndef QRW_TESTING_MOTO_FIXTURE_H_
#define QRW_TESTING_MOTO_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/s3/session.h"
#include "testing/moto_server.h"

namespace qrw::testing {

class MotoFixture : public ::testing::TestWithParam<s3::SignatureVersion> {
 protected:
  // A derived SetUp calls this first and returns when IsSkipped() or
  // HasFatalFailure().
  void SetUp() override {
    if (std::string why = MotoServer::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto moto = MotoServer::Shared();
    ASSERT_TRUE(moto.ok()) << moto.error().message();
    moto_ = moto.value();
    log_start_ = moto_->Log().size();
  }

  void TearDown() override {
    if (HasFailure() && moto_ != nullptr) {
      std::printf("moto's log of this test:\n%s", moto_->Log().substr(log_start_).c_str());
    }
  }

  MotoServer* moto_ = nullptr;
  size_t log_start_ = 0;  // where this test's part of moto's log begins
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_MOTO_FIXTURE_H_
