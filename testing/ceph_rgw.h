// A real Ceph RADOS Gateway (RGW) as an S3 peer of the tests: a single-node
// cluster (one monitor, one manager, one OSD on a sparse BlueStore file) and
// radosgw with its beast frontend, all on 127.0.0.1 and all inside one
// temporary folder, started by testing/ceph_rgw.sh from Debian's own
// packages. An S3 user with known keys, allowed to make roles (for temporary
// credentials through RGW's STS), is made before Start returns.
//
// The start takes a good part of a minute, so a test binary starts it once
// (Shared) and its tests share it, each with buckets of its own:
//
//   if (std::string why = CephRgw::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   auto rgw = CephRgw::Shared();
//   if (!rgw.ok() && CephRgw::TimedOut(rgw.error())) GTEST_SKIP() << rgw.error().message();
//   ASSERT_TRUE(rgw.ok()) << rgw.error().message();
//
// StopShared() (or the destructor) stops every daemon by its PID and
// removes the folder; the daemons also stop when the test binary is gone.
#ifndef QRW_TESTING_CEPH_RGW_H_
#define QRW_TESTING_CEPH_RGW_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/s3/session.h"
#include "testing/background_process.h"

namespace qrw::testing {

class CephRgw {
 public:
  // How long the cluster may take to come up before the tests give up: well
  // under a minute on an idle machine, but several on a loaded one, and the
  // tests of every *_rgw_test.cc wait for it (testing/rgw_fixture.h).
  static constexpr int kStartTimeoutMs = 420000;

  // Why the gateway cannot be run here (a program of the Ceph packages is
  // not installed), or "" when it can.
  static std::string Unavailable();

  static Result<std::unique_ptr<CephRgw>> Start();
  // The gateway of this test binary, started on first use and kept until
  // StopShared (or the end of the process).
  static Result<CephRgw*> Shared();
  static void StopShared();
  // Whether a failed Start was the cluster not coming up in time (a slow or
  // loaded machine), rather than a daemon failing.
  static bool TimedOut(const Error& start_error);

  ~CephRgw();
  CephRgw(const CephRgw&) = delete;
  CephRgw& operator=(const CephRgw&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& endpoint() const { return endpoint_; }
  // The S3 user's access key and secret.
  const s3::Credentials& user() const { return user_; }
  // How long the start took, until the user was made.
  int64_t start_ms() const { return start_ms_; }
  // The folder of the cluster (ceph.conf, the daemons' data and logs).
  const std::string& directory() const { return directory_; }
  // radosgw's log: one line per request it served, with its HTTP status.
  std::string GatewayLog() const;

  s3::Session NewSession(s3::SignatureVersion signature) const;
  Error CreateBucket(const std::string& name) const;

 private:
  CephRgw() = default;

  std::string directory_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string endpoint_;
  s3::Credentials user_;
  int64_t start_ms_ = 0;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_CEPH_RGW_H_
