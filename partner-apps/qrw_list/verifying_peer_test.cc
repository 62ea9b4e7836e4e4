// The storage programs against moto with IAM authentication
// (testing/moto_server.h), a second peer that verifies every signature and
// answers refusals with the codes and messages of Amazon S3, in both
// signing modes. moto is no Debian package: these cases exist only where
// moto_server is on PATH (when the tests are listed), and are not there at
// all elsewhere. The Ceph gateway's binary runs their counterparts
// everywhere (partner-apps/tests/ceph_rgw_test.cc: refusals, temporary
// credentials, and the hard names of signed requests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/io.h"
#include "platform/strformat.h"
#include "testing/moto_fixture.h"
#include "testing/moto_server.h"
#include "testing/program_runner.h"
#include "testing/s3_session_fixture.h"
#include "testing/storage_fixture.h"
#include "testing/temp_dir.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using qrw::testing::MotoServer;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return in ? text.str() : "<missing>";
}

class VerifyingPeerTest : public qrw::testing::MotoFixture {
 protected:
  void SetUp() override {
    MotoFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    static int counter = 0;
    bucket_ = Sprintf("qrw-%d-%d", ::getpid(), ++counter);
    ASSERT_TRUE(moto_->CreateBucket(bucket_).ok());
    // One bucket as receiving and restoration bucket: downloads fetch uploads.
    std::ofstream(home_ / ".quarrow_partner.conf")
        << "ReceivingBucket = " << bucket_ << "\nRestorationBucket = " << bucket_
        << "\nDownloadDir = ~/downloads\n";
    env_ = {{"HOME", home_.path()},
            {"AWS_ENDPOINT_URL_S3", moto_->endpoint()},
            {"AWS_ACCESS_KEY_ID", moto_->user().access_key},
            {"AWS_SECRET_ACCESS_KEY", moto_->user().secret_key},
            {"QRW_S3_SIGNATURE_VERSION", GetParam() == s3::SignatureVersion::kV2 ? "2" : "4"}};
  }

  ProgramOutput Run(const char* binary, const std::vector<std::string>& args) {
    return RunProgram(binary, args, env_, home_.path());
  }
  std::string Using() const {
    return "Using default config file " + home_.path() + "/.quarrow_partner.conf\n";
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    auto page = moto_->NewSession(GetParam()).GetBucket(bucket_).List("", "", "", 1000);
    EXPECT_TRUE(page.ok()) << page.error().message();
    if (page.ok()) {
      for (const s3::ListEntry& k : page->contents) names.push_back(k.Key);
    }
    return names;
  }

  qrw::testing::TempDir home_;
  std::string bucket_;
  std::map<std::string, std::string> env_;
};

std::vector<s3::SignatureVersion> SignaturesWhereMotoRuns() {
  if (!MotoServer::Unavailable().empty()) {
    return {};
  }
  return {s3::SignatureVersion::kV2, s3::SignatureVersion::kV4};
}

INSTANTIATE_TEST_SUITE_P(Signatures, VerifyingPeerTest,
                         ::testing::ValuesIn(SignaturesWhereMotoRuns()),
                         qrw::testing::SignatureName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VerifyingPeerTest);

// Before its acceptance counts for anything: the peer refuses a wrong
// secret, an unknown key, and temporary credentials without their token or
// with another one.
TEST_P(VerifyingPeerTest, RefusesWhatIsNotSignedWithAKnownKey) {
  std::printf("moto started in %lld ms\n", static_cast<long long>(moto_->start_ms()));
  const std::string head = Using() + "Listing up to 100 items from bucket " + bucket_ + "\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const s3::Credentials& temp = moto_->temporary();
  const std::vector<Case> cases = {
      {{}, ""},  // the right key is accepted
      {{{"AWS_SECRET_ACCESS_KEY", moto_->user().secret_key + "x"}},
       "403 SignatureDoesNotMatch: The request signature we calculated does not match the "
       "signature you provided. Check your key and signing method."},
      {{{"AWS_ACCESS_KEY_ID", "AKIAUNKNOWNKEY000000"}},
       "403 InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records."},
      {{{"AWS_ACCESS_KEY_ID", temp.access_key}, {"AWS_SECRET_ACCESS_KEY", temp.secret_key}},
       "403 InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records."},
      {{{"AWS_ACCESS_KEY_ID", temp.access_key},
        {"AWS_SECRET_ACCESS_KEY", temp.secret_key},
        {"AWS_SESSION_TOKEN", temp.session_token + "x"}},
       "400 InvalidToken: The provided token is malformed or otherwise invalid."},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> saved = env_;
    for (const auto& [name, value] : c.env) env_[name] = value;
    ProgramOutput run = Run(kListBinary, {});
    EXPECT_EQ(run.out, head + (c.error.empty() ? "Bucket restoration is empty\n"
                                               : "Error: " + c.error + "\n"));
    env_ = saved;
  }
}

// moto lists a carriage return in a key as it is, which XML would make a
// line feed: the listing asks for encoded names, and the key is listed,
// downloaded and deleted as itself. moto also honours If-Match on a DELETE.
TEST_P(VerifyingPeerTest, CarriageReturnInANameAndTheConditionalDelete) {
  s3::Bucket bucket = moto_->NewSession(GetParam()).GetBucket(bucket_);
  for (const std::string name : {"cr\rname.tar", "cr\rsecond.tar", "kept.tar"}) {
    io::StringReader body("bag " + name);
    ASSERT_TRUE(bucket.PutReader(name, body, static_cast<int64_t>(4 + name.size()), "",
                                  "private", {}).ok());
  }
  ProgramOutput run = Run(kListBinary, {});
  EXPECT_THAT(run.out, HasSubstr("  cr\\rname.tar\n"));
  EXPECT_THAT(run.out, HasSubstr("  cr\\rsecond.tar\n"));

  run = Run(kDownloadBinary, {"--checksum=md5", "cr\rname.tar"});
  EXPECT_THAT(run.out, HasSubstr("[OK]    Downloaded cr\\rname.tar with md5: " +
                                 Md5Hex("bag cr\rname.tar") +
                                 " File was deleted from S3 restoration bucket.\n"));
  EXPECT_EQ(ReadAll(home_.path() + "/downloads/cr\rname.tar"), "bag cr\rname.tar");
  run = Run(kDeleteBinary, {"cr\rsecond.tar"});
  EXPECT_EQ(run.out, Using() + "[OK]    Deleted cr\\rsecond.tar\nFinished. 1 succeeded, 0 failed\n");

  Error refused = bucket.DelIfMatch("kept.tar", "\"" + Md5Hex("another version") + "\"");
  EXPECT_EQ(refused.kind(), ErrorKind::kMismatch) << refused.message();
  EXPECT_THAT(Names(), ElementsAre("kept.tar"));
  EXPECT_TRUE(bucket.DelIfMatch("kept.tar", "\"" + Md5Hex("bag kept.tar") + "\"").ok());
  EXPECT_THAT(Names(), IsEmpty());
}

// Temporary credentials: the session token goes with every request, signed,
// and shows nowhere in the programs' output.
TEST_P(VerifyingPeerTest, TemporaryCredentials) {
  const s3::Credentials& temp = moto_->temporary();
  env_["AWS_ACCESS_KEY_ID"] = temp.access_key;
  env_["AWS_SECRET_ACCESS_KEY"] = temp.secret_key;
  env_["AWS_SESSION_TOKEN"] = temp.session_token;
  std::ofstream(home_ / "t.tar") << "temporary";
  ProgramOutput up = Run(kUploadBinary, {"t.tar"});
  EXPECT_THAT(up.out, HasSubstr("Finished uploading. 1 succeeded, 0 failed.\n"));
  ProgramOutput down = Run(kDownloadBinary, {"--checksum=md5", "t.tar"});
  EXPECT_THAT(down.out, HasSubstr("[OK]    Downloaded t.tar with md5: " + Md5Hex("temporary") +
                                  " File was deleted from S3 restoration bucket.\n"));
  EXPECT_THAT(Names(), IsEmpty());
  for (const ProgramOutput& run : {up, down}) {
    EXPECT_EQ(run.out.find(temp.session_token), std::string::npos);
    EXPECT_EQ(run.err.find(temp.session_token), std::string::npos);
    EXPECT_EQ(run.out.find(temp.secret_key), std::string::npos);
  }
}

}  // namespace
}  // namespace qrw::apps::testing
