// Test fixtures for tests against the Ceph RADOS Gateway (testing/ceph_rgw.h)
// that the ceph_rgw test binary starts once for all of its tests: the
// gateway itself is a peer that verifies every signature, of both versions,
// and keeps unfinished multipart uploads and lists them and their parts.
//
// Every test file named *_rgw_test.cc, wherever it lives, is built into that
// binary (partner-apps/tests/CMakeLists.txt) rather than its folder's test
// binary, so that its tests share the one cluster instead of starting one
// each. SetUp gives rgw_, or a skip that says why where the Ceph packages
// are missing or the cluster did not come up in time (the binary then
// reports itself skipped as a whole). A failing test prints the requests the
// gateway served while it ran.
//
//   class MyTest : public qrw::testing::RgwFixture {};
//   TEST_F(MyTest, Works) { ASSERT_FALSE(rgw_->CreateBucket("b")); }
//
//   class MySignedTest : public qrw::testing::RgwSignatureFixture {};  // TEST_P
#ifndef QRW_TESTING_RGW_FIXTURE_H_
#define QRW_TESTING_RGW_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/s3/session.h"
#include "testing/ceph_rgw.h"

namespace qrw::testing {

template <class Base>
class RgwFixtureOf : public Base {
 protected:
  // A derived SetUp calls this first and returns when IsSkipped() or
  // HasFatalFailure().
  void SetUp() override {
    if (std::string why = CephRgw::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto rgw = CephRgw::Shared();
    if (!rgw.ok() && CephRgw::TimedOut(rgw.error())) {
      GTEST_SKIP() << rgw.error().message();
    }
    ASSERT_TRUE(rgw.ok()) << rgw.error().message();
    rgw_ = rgw.value();
    log_start_ = rgw_->GatewayLog().size();
  }

  void TearDown() override {
    if (this->HasFailure() && rgw_ != nullptr) {
      std::printf("radosgw's log of this test:\n%s",
                  rgw_->GatewayLog().substr(log_start_).c_str());
    }
  }

  CephRgw* rgw_ = nullptr;
  size_t log_start_ = 0;  // where this test's part of the gateway's log begins
};

using RgwFixture = RgwFixtureOf<::testing::Test>;
// Parameterized by the signing mode (kBothSignatures, SignatureName of
// testing/s3_session_fixture.h).
using RgwSignatureFixture = RgwFixtureOf<::testing::TestWithParam<s3::SignatureVersion>>;

}  // namespace qrw::testing

#endif  // QRW_TESTING_RGW_FIXTURE_H_
