// What the programs cannot show of the partner client: construction that
// sends nothing, the Test switch, DownloadFile's own checks before any
// request, and the download-path rule on relative directories. The programs'
// end-to-end tests cover the rest.
#include "core/partner/partners3client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "testing/fault_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qrw {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

// Gives each test a directory of its own, a valid configuration in it and a local server in place
// of S3. The members are initialised in the order they are declared, and that order matters: dir_
// reads tmp_, and env_ reads the endpoint of server_.
class PartnerS3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_ + "/partner.conf";
    // DownloadDir names a folder that does not exist yet, which lets a test see that loading the
    // configuration creates it.
    std::ofstream(config_) << "AwsAccessKeyId = AKIAEXAMPLE\n"
                              "AwsSecretAccessKey = not a real secret\n"
                              "ReceivingBucket = rcv\n"
                              "RestorationBucket = rst\n"
                              "DownloadDir = " << dir_ << "/downloads\n";
  }
  qrw::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string config_;
  // Every request fails, and is counted.
  FaultServer server_{[](const FaultRequest&) { return FaultReply{500, {}, ""}; }};
  // Points the S3 client at server_, so a request that does get sent is counted there instead of
  // leaving the machine.
  qrw::testing::ScopedEnv env_{{{"AWS_ENDPOINT_URL_S3", server_.endpoint()}}};
};

// Covers both ends of construction: a good file gives a ready client with the request count still
// at zero, and a missing file gives the exact message of the failed open.
TEST_F(PartnerS3ClientTest, ConstructionLoadsValidatesAndSendsNothing) {
  std::ostringstream out;
  Result<PartnerS3Client> client = NewPartnerS3ClientFromConfigFile(config_, true, &out);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE(client->LogVerbose);
  EXPECT_FALSE(client->Test);
  EXPECT_EQ(client->PartnerConfig.ReceivingBucket, "rcv");
  EXPECT_TRUE(client->S3Client.has_value());
  struct stat st;
  EXPECT_EQ(::stat((dir_ + "/downloads").c_str(), &st), 0);  // created by Validate
  EXPECT_EQ(server_.requests(), 0);

  Result<PartnerS3Client> missing = NewPartnerS3ClientFromConfigFile(dir_ + "/none.conf", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Cannot open config file: open " + dir_ + "/none.conf: No such file or directory");
}

TEST_F(PartnerS3ClientTest, TestSwitchSilencesTheUploadReport) {
  std::ostringstream out;
  Result<PartnerS3Client> client = NewPartnerS3ClientFromConfigFile(config_, true, &out);
  ASSERT_TRUE(client.ok());
  std::ofstream(dir_ + "/a.tar") << "a";

  client->Test = true;
  // Three paths, three fates: the first cannot be opened, the directory is skipped and so counts
  // as neither, and the put of a.tar meets the server's 500. That makes two failures.
  PartnerS3Client::UploadCounts counts =
      client->UploadFiles({dir_ + "/missing.tar", dir_, dir_ + "/a.tar"});
  EXPECT_EQ(counts.succeeded, 0);
  EXPECT_EQ(counts.failed, 2);  // the missing file and the refused put
  EXPECT_EQ(out.str(), "");
  counts = client->UploadFiles({});
  EXPECT_EQ(out.str(), "");

  // Without Test, an empty list is reported only when verbose.
  client->Test = false;
  client->UploadFiles({});
  EXPECT_EQ(out.str(), "[INFO]  There are no files in the upload list.\n");
  client->LogVerbose = false;
  // The stream still holds the line from the verbose call, so an unchanged text shows that this
  // call added nothing.
  client->UploadFiles({});
  EXPECT_EQ(out.str(), "[INFO]  There are no files in the upload list.\n");
}

// Both refusals have to come before the first look-up; the request count at the end proves it for
// the two calls together.
TEST_F(PartnerS3ClientTest, DownloadChecksBeforeAnyRequest) {
  Result<PartnerS3Client> client = NewPartnerS3ClientFromConfigFile(config_, false);
  ASSERT_TRUE(client.ok());
  // The bucket and key are fine here, so the upper-case checksum alone causes the refusal.
  Result<PartnerS3Client::Downloaded> digest = client->DownloadFile("rst", "a.tar", "MD5");
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(),
            "checksum param 'MD5' is invalid. Use 'md5', 'sha256' or 'none'");
  // Joined with the download directory, this key climbs one level and lands beside it, as the
  // expected message shows.
  digest = client->DownloadFile("rst", "../a.tar", "md5");
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "local path " + dir_ +
                                          "/a.tar would leave the download directory " + dir_ +
                                          "/downloads");
  EXPECT_EQ(server_.requests(), 0);
}

// The upload report shows every name escaped, in the verbose lines and in
// the error lines (the error's own texts included).
TEST_F(PartnerS3ClientTest, UploadReportShowsNamesEscaped) {
  std::ostringstream out;
  Result<PartnerS3Client> client = NewPartnerS3ClientFromConfigFile(config_, true, &out);
  ASSERT_TRUE(client.ok());
  // Holds a real escape byte; the expected texts below have a backslash followed by "x1b" instead.
  const std::string bag = dir_ + "/e\x1b[31m.tar";
  std::ofstream(bag) << "bag";
  // The two files fail at different stages, the first at the server and the second on opening, so
  // both forms of error line are checked.
  client->UploadFiles({bag, dir_ + "/gone\x1b[2J.tar"});
  const std::string text = out.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO]  Sending e\\x1b[31m.tar to rcv in single-part put\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR] Uploading '" + dir_ + "/e\\x1b[31m.tar' to S3: "),
            std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR] Cannot read local file '" + dir_ + "/gone\\x1b[2J.tar': " +
                      "open " + dir_ + "/gone\\x1b[2J.tar: "),
            std::string::npos) << text;
}

// Needs no configuration file and no S3Client, because DownloadPath reads nothing but DownloadDir.
TEST_F(PartnerS3ClientTest, DownloadPathStaysInsideRelativeDirectories) {
  PartnerS3Client client;
  struct Case {
    std::string dir;
    std::string key;
    std::string path;  // "" when refused
  };
  // The "downloads2" row guards against a plain prefix comparison: "downloads2/a.tar" begins with
  // "downloads" yet lies outside it. In the last row "x/.." cancels out and the second ".." leaves
  // "/data/dl", giving "/data/y".
  const Case cases[] = {
      {"downloads", "a.tar", "downloads/a.tar"},
      {"downloads", "dir/a.tar", "downloads/dir/a.tar"},
      {"downloads", "/etc/a.tar", "downloads/etc/a.tar"},
      {"downloads", "dir/../a.tar", "downloads/a.tar"},
      {"downloads", "../a.tar", ""},
      {"downloads", "../downloads2/a.tar", ""},
      {".", "../a.tar", ""},
      {"/", "a.tar", "/a.tar"},
      {"/data/dl/", "x/../../y", ""},
  };
  for (const Case& c : cases) {
    client.PartnerConfig.DownloadDir = c.dir;
    Result<std::string> path = client.DownloadPath(c.key);
    if (c.path.empty()) {
      EXPECT_FALSE(path.ok()) << c.dir << " + " << c.key;
    } else {
      // ASSERT, not EXPECT, since value() on the next line needs a path to be there.
      ASSERT_TRUE(path.ok()) << c.dir << " + " << c.key;
      EXPECT_EQ(path.value(), c.path);
    }
  }
}

}  // namespace
}  // namespace qrw
