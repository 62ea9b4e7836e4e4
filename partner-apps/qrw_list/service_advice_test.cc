// The advice that follows a failure the service or the connection reported:
// one "Hint: " line on standard error, read from the failure's cause (its
// S3 code or the transport's), with where the credentials came from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/strformat.h"
#include "testing/background_process.h"
#include "testing/fault_server.h"
#include "testing/https_server.h"
#include "testing/storage_fixture.h"
#include "testing/temp_dir.h"

namespace qrw::apps::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

// Each test makes the list program fail in a chosen way, looks for the error line in standard
// output, and compares the whole of standard error with the expected hint. What a run sees is set
// by the configuration file and env_, so both must be in place before the program starts.
class ServiceAdviceTest : public StorageProgramTest {
 protected:
  // The configuration file with a key pair of its own.
  void KeyInFile(const std::string& key) {
    // The old text is read before the file is rewritten, so the settings already there stay and
    // the key pair follows them.
    WriteFile(config_path_, ReadFile(config_path_) + "AwsAccessKeyId = " + key +
                                "\nAwsSecretAccessKey = secret of the file\n");
  }
};

// Each refusal of the listing, with the settings of the run, and the one
// hint line it gets; the error line itself stays as the service gave it.
TEST_F(ServiceAdviceTest, RefusalsGetAHintFromTheirCode) {
  struct Case {
    std::string name;
    int status;
    std::string code;
    // Empty also for the case that puts a key ID without a secret in the file; the loop knows that
    // one by its name.
    std::string file_key;  // "" for the environment's key pair
    std::map<std::string, std::string> env;
    // Empty means that standard error must stay empty too.
    std::string hint;
  };
  // A placeholder, because the table is built before the loop sets up the home, and so the path,
  // of each case.
  const std::string file = " the config file CONFIG";  // this case's, below
  const std::vector<Case> cases = {
      {"unknown key of the environment", 403, "InvalidAccessKeyId", "", {},
       "Hint: the service knows no such access key. It came from the environment "
       "(AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY), since" + file +
           " sets no AwsAccessKeyId."},
      {"the sample's key hides the environment's", 403, "InvalidAccessKeyId",
       "AKIAEXAMPLEKEYID1234", {},
       "Hint: the service knows no such access key. It came from" + file +
           " (AwsAccessKeyId, AwsSecretAccessKey), and it is the example key of the sample "
           "config file; AWS_ACCESS_KEY_ID is set too, but a key in the config file wins: "
           "remove AwsAccessKeyId and AwsSecretAccessKey from the file to use the "
           "environment's."},
      {"wrong secret in the file", 403, "SignatureDoesNotMatch", "AKIAOTHERKEY", {},
       "Hint: the secret key does not belong to the access key. The access key came from" +
           file +
           " (AwsAccessKeyId, AwsSecretAccessKey); AWS_ACCESS_KEY_ID is set too, but a key in "
           "the config file wins: remove AwsAccessKeyId and AwsSecretAccessKey from the file "
           "to use the environment's."},
      {"secret of the environment with the file's key", 403, "SignatureDoesNotMatch", "", {},
       "Hint: the secret key does not belong to the access key. The access key came from" +
           file + " (AwsAccessKeyId), and the secret key from AWS_SECRET_ACCESS_KEY; "
                  "AWS_ACCESS_KEY_ID is set too, but a key in the config file wins: remove "
                  "AwsAccessKeyId and AwsSecretAccessKey from the file to use the "
                  "environment's."},
      {"expired token", 400, "ExpiredToken", "", {{"AWS_SESSION_TOKEN", "token"}},
       "Hint: the requests carry the session token of AWS_SESSION_TOKEN, so these are "
       "temporary credentials, which may have expired: get new ones and set AWS_ACCESS_KEY_ID, "
       "AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN again."},
      {"clock", 403, "RequestTimeTooSkewed", "", {},
       "Hint: this computer's clock is more than 15 minutes away from the service's: set it "
       "right (for example: timedatectl set-ntp true) and try again."},
      {"region", 301, "PermanentRedirect", "", {},
       "Hint: the bucket is in another region than the one the requests were signed for: set "
       "AWS_REGION to the bucket's region."},
      {"no advice", 403, "AccessDenied", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp once and calls TearDown once more at the end, so this
    // order keeps the calls paired: each home is taken down exactly once.
    TearDown();  // a fresh home for each case
    SetUp();
    if (!c.file_key.empty()) {
      KeyInFile(c.file_key);
    } else if (c.name.starts_with("secret of the environment")) {
      // Only the key ID goes into the file, so the secret still comes from the environment and the
      // hint has to name two sources. The branch hangs on the case's name: renaming the case would
      // leave the file without a key.
      WriteFile(config_path_, ReadFile(config_path_) + "AwsAccessKeyId = AKIAOTHERKEY\n");
    }
    // The reply is the same whatever the request or its signature, so the hint can depend only on
    // the code and on where the credentials came from. The lambda holds c by reference, which
    // outlives this server.
    FaultServer fault([&](const FaultRequest&) {
      return FaultReply{c.status, {{"Content-Type", "application/xml"}},
                        ErrorXml(c.code, "The service's own words.")};
    });
    env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
    env_["QRW_S3_SIGNATURE_VERSION"] = "2";  // no repeat in another region
    // insert keeps a value that is already set, so a case can add a variable such as
    // AWS_SESSION_TOKEN but not replace one.
    env_.insert(c.env.begin(), c.env.end());
    ProgramOutput run = Run(kListBinary, {});
    EXPECT_THAT(run.out, HasSubstr(Sprintf("Error: %d %s: The service's own words.", c.status,
                                           c.code)));
    std::string hint = c.hint;
    // 6 is the length of "CONFIG". One replacement is enough, as no hint holds the placeholder
    // twice; hints without it, such as the clock's, pass unchanged.
    if (size_t at = hint.find("CONFIG"); at != std::string::npos) {
      hint.replace(at, 6, config_path_);
    }
    EXPECT_EQ(run.err, hint.empty() ? "" : hint + "\n");
    EXPECT_EQ(run.status, 1);
  }
}

// http and https mixed up, and a certificate no trusted CA signed.
TEST_F(ServiceAdviceTest, ConnectionFailuresSayWhatToCheck) {
  // The local S3 server speaks plain HTTP, and answers a TLS hello so.
  const std::string plainHttps = "https" + server_->endpoint().substr(4);
  // The changed endpoint goes into a copy of the environment, made by a lambda called on the spot,
  // so env_ keeps its own.
  ProgramOutput run = RunProgram(kListBinary, {}, [&] {
    auto env = env_;
    env["AWS_ENDPOINT_URL_S3"] = plainHttps;
    return env;
  }(), home_);
  EXPECT_THAT(run.out, HasSubstr("Error: "));
  EXPECT_EQ(run.err, "Hint: http and https may be mixed up: a service that speaks plain HTTP at " +
                         plainHttps + " fails the TLS handshake so. Then give the endpoint with "
                         "http:// in AWS_ENDPOINT_URL_S3.\n");

  FaultServer dropping([](const FaultRequest&) {
    FaultReply reply;
    reply.drop = true;
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = dropping.endpoint();
  // With a single attempt the first dropped connection is already the final failure.
  env_["AWS_MAX_ATTEMPTS"] = "1";
  run = Run(kListBinary, {});
  EXPECT_THAT(run.out, HasSubstr("Error: Empty reply from server"));
  EXPECT_EQ(run.err, "Hint: http and https may be mixed up: a service that speaks HTTPS at " +
                         dropping.endpoint() + " closes a plain HTTP request so. Then give the "
                         "endpoint with https:// in AWS_ENDPOINT_URL_S3.\n");

  // The skip leaves the test body here, so checks that need no openssl belong above it.
  if (qrw::testing::FindProgram("openssl").empty()) {
    GTEST_SKIP() << "openssl is not on PATH";
  }
  // Declared before the server, so the directory is destroyed after it.
  qrw::testing::TempDir dir;
  auto https = qrw::testing::HttpsTestServer::Start(dir.path(), "127.0.0.1");
  ASSERT_TRUE(https.ok()) << https.error().message();
  // Only the endpoint changes; the limit of one attempt set above still holds for this run.
  env_["AWS_ENDPOINT_URL_S3"] = https.value()->endpoint();
  run = Run(kListBinary, {});
  EXPECT_THAT(run.out, HasSubstr("certificate"));
  EXPECT_EQ(run.err, "Hint: the service's certificate is signed by no authority this computer "
                     "trusts. If the service uses a private or campus CA, name a PEM file of it "
                     "in AWS_CA_BUNDLE.\n");
}

}  // namespace
}  // namespace qrw::apps::testing
