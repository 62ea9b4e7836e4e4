// Fetching multipart objects, on a peer that stores them in parts (the Ceph
// RADOS Gateway, see testing/rgw_fixture.h): the MD5 proof recomputes the
// ETag from the parts of the downloaded bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "core/storage/multipartetag.h"
#include "core/storage/s3client.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/rgw_fixture.h"
#include "testing/scoped_env.h"

namespace qrw {
namespace {

using qrw::testing::ScopedEnv;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class S3FetchMultipartTest : public qrw::testing::RgwFixture {
 protected:
  void SetUp() override {
    qrw::testing::RgwFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    static int counter = 0;
    bucket_ = Sprintf("mp-%d-%d", ::getpid(), ++counter);
    const qrw::testing::CephRgw* server = rgw_;
    ASSERT_TRUE(server->CreateBucket(bucket_).ok());
    env_.emplace(std::vector<std::pair<std::string, std::string>>{
        {"AWS_ENDPOINT_URL_S3", server->endpoint()}});
    client_.emplace(S3Client::NewS3ClientExplicitAuth("us-east-1", server->user().access_key,
                                                      server->user().secret_key)
                        .value());
    dir_ = filepath::Join(::testing::TempDir(), "mpfetch-" + bucket_);
    ASSERT_TRUE(fs::MkdirAll(dir_, 0755).ok());
  }
  void TearDown() override {
    qrw::testing::RgwFixture::TearDown();
    (void)fs::RemoveAll(dir_);
  }

  // Stores `content` by multipart upload in parts of 5 MiB (the service's
  // smallest); returns its listing entry.
  S3Key PutMultipart(const std::string& name, const std::string& content) {
    const std::string source = dir_ + "/source";
    std::ofstream(source, std::ios::binary) << content;
    io::File file = io::File::Open(source).value();
    auto url = client_->SaveLargeFileToS3(bucket_, name, "application/x-tar", file, 0, {},
                                          5 << 20);
    EXPECT_TRUE(url.ok()) << url.error().message();
    auto key = client_->GetKey(bucket_, name);
    EXPECT_TRUE(key.ok()) << key.error().message();
    return key.ok() ? key.value() : S3Key{};
  }

  std::optional<ScopedEnv> env_;
  std::optional<S3Client> client_;
  std::string bucket_;
  std::string dir_;
};

TEST_F(S3FetchMultipartTest, EtagRecomputedFromTheParts) {
  std::string content(11 << 20, 'q');
  for (size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i);
  S3Key key = PutMultipart("multi.tar", content);
  const std::string stored = key.ETag.substr(1, key.ETag.size() - 2);
  ASSERT_EQ(MultipartEtagParts(stored), 3) << key.ETag;
  const std::string path = dir_ + "/multi.tar";
  FetchResult r = client_->FetchToFile(bucket_, key, path);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.Warning, "");
  EXPECT_TRUE(r.Md5Verifiable);
  EXPECT_TRUE(r.Md5Verified);
  EXPECT_EQ(r.LocalMd5, Md5Hex(content));
  EXPECT_TRUE(Slurp(path) == content);

  // An ETag the bytes do not give. The gateway names no part size (it
  // answers HEAD ?partNumber=1 for the whole object), so no part size is
  // known to give it: the fetch is not proven, and says so, but no mismatch
  // either. (With the service's own part size it is a mismatch like any
  // other: DownloadTest.MultipartObjectsAreVerifiedByTheirParts.)
  key.ETag = "\"" + Md5Hex("other") + "-3\"";
  r = client_->FetchToFile(bucket_, key, path + ".2");
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.Warning, "Skipping md5 check on multi.tar: this was a multi-part upload");
  EXPECT_FALSE(r.Md5Verified);
  EXPECT_TRUE(Slurp(path + ".2") == content);
}

}  // namespace
}  // namespace qrw
