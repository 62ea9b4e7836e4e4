// The local S3 peer of the tests: s3rver (tools/s3rver) on a free 127.0.0.1
// port, with a fresh temporary directory and the credentials S3RVER/S3RVER.
//
//   auto server = LocalS3Server::Start({"receiving", "restoration"});
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   (*server)->ExportEnvironment();      // AWS_ENDPOINT_URL_S3, AWS_ACCESS_KEY_ID, ...
//   ... run code or programs against (*server)->endpoint() ...
//   // the destructor stops the server and removes its directory
//
// Or one server for the whole test binary, started on first use and stopped
// at exit: LocalS3Server::Shared().
//
// s3rver verifies Signature Version 2 and accepts any well-formed Version 4
// signature of a known access key. It has no abort of multipart uploads.
#ifndef QRW_TESTING_LOCAL_S3_SERVER_H_
#define QRW_TESTING_LOCAL_S3_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/s3/session.h"
#include "testing/background_process.h"

namespace qrw::testing {

inline constexpr char kS3rverAccessKey[] = "S3RVER";
inline constexpr char kS3rverSecretKey[] = "S3RVER";

class LocalS3Server {
 public:
  // Starts s3rver with the given buckets and waits until it answers.
  static Result<std::unique_ptr<LocalS3Server>> Start(const std::vector<std::string>& buckets = {});

  // The server of this test binary, without buckets; started on first use.
  static Result<LocalS3Server*> Shared();

  ~LocalS3Server();  // stops s3rver (its whole process group), removes its directory
  LocalS3Server(const LocalS3Server&) = delete;
  LocalS3Server& operator=(const LocalS3Server&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }

  // The variables that point the tools at this server:
  // AWS_ENDPOINT_URL_S3, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY.
  std::vector<std::pair<std::string, std::string>> Environment() const;
  // Sets them in this process (inherited by programs it starts).
  void ExportEnvironment() const;

  // A client of this server with its credentials.
  s3::Session NewSession(s3::SignatureVersion signature = s3::SignatureVersion::kV2) const;
  // Creates a bucket (an existing one is fine).
  Error CreateBucket(const std::string& name) const;
  // Makes a stored object carry `etag` (without quotes) in listings and
  // replies, as one uploaded elsewhere in parts would ("<md5>-<n>"): s3rver
  // keeps an object's ETag in a file beside it and makes every ETag the
  // content's MD5. Keys without "/" only.
  Error SetStoredEtag(const std::string& bucket, const std::string& key,
                      const std::string& etag) const;

 private:
  LocalS3Server() = default;

  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  std::string endpoint_;
  std::string directory_;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_LOCAL_S3_SERVER_H_
