// moto_server (moto 5, a Python emulation of AWS) as an S3 peer of the tests
// that verifies every signature, of both versions: started through
// testing/moto_launcher.py on a free 127.0.0.1 port with IAM authentication
// on, an IAM user with an s3:* policy and an access key, and temporary
// credentials of an assumed role with an s3:* policy. Every request must be
// signed with one of the two.
//
//   if (std::string why = MotoServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   auto moto = MotoServer::Shared();
//   ASSERT_TRUE(moto.ok()) << moto.error().message();
//   (*moto)->CreateBucket("b");
//
// Log() gives moto's account of the requests it served, for a failing test
// to show: a refusal or a server error of the peer then explains itself.
#ifndef QRW_TESTING_MOTO_SERVER_H_
#define QRW_TESTING_MOTO_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/s3/session.h"
#include "testing/background_process.h"

namespace qrw::testing {

class MotoServer {
 public:
  // Why moto cannot be run here, or "" when it can (moto_server on PATH).
  static std::string Unavailable();

  static Result<std::unique_ptr<MotoServer>> Start();
  // The server of this test binary; started on first use.
  static Result<MotoServer*> Shared();

  ~MotoServer();  // stops the server, removes its directory
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& endpoint() const { return endpoint_; }
  // The IAM user's access key.
  const s3::Credentials& user() const { return user_; }
  // Temporary credentials: key, secret and session token of the role.
  const s3::Credentials& temporary() const { return temporary_; }
  // How long the start took, until the credentials were made.
  int64_t start_ms() const { return start_ms_; }
  // What moto has written since it became ready: a line per request and the
  // traceback of any server error. (The ready line, which holds the
  // credentials, is left out.)
  std::string Log() const;

  s3::Session NewSession(s3::SignatureVersion signature) const;
  Error CreateBucket(const std::string& name) const;

 private:
  MotoServer() = default;

  std::string directory_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string endpoint_;
  s3::Credentials user_;
  s3::Credentials temporary_;
  int64_t start_ms_ = 0;
  size_t log_start_ = 0;  // where the log's part after the ready line begins
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_MOTO_SERVER_H_
