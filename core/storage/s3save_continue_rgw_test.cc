// Multipart uploads that continue across runs, on a service that keeps
// unfinished uploads and lists them (the Ceph RADOS Gateway, see
// testing/rgw_fixture.h): a run killed after some parts
// is continued by the next, which sends only the parts missing; a file
// changed in between is sent anew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/storage/s3client.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/s3/multipart.h"
#include "platform/strformat.h"
#include "testing/rgw_fixture.h"
#include "testing/scoped_env.h"

namespace qrw {
namespace {

using qrw::testing::ScopedEnv;
using ::testing::HasSubstr;

constexpr int64_t kPart = 5 << 20;  // the service's smallest part
constexpr int kParts = 7;           // six whole parts and a shorter last one

class S3SaveContinueTest : public qrw::testing::RgwFixture {
 protected:
  void SetUp() override {
    qrw::testing::RgwFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    static int counter = 0;
    bucket_ = Sprintf("cont-%d-%d", ::getpid(), ++counter);
    ASSERT_TRUE(rgw_->CreateBucket(bucket_).ok());
    // One part at a time, so that a kill lands between parts.
    env_.emplace(std::vector<std::pair<std::string, std::string>>{
        {"AWS_ENDPOINT_URL_S3", rgw_->endpoint()}, {"QRW_S3_MAX_CONCURRENCY", "1"}});
    dir_ = filepath::Join(::testing::TempDir(), "continue-" + bucket_);
    ASSERT_TRUE(fs::MkdirAll(dir_, 0755).ok());
    path_ = dir_ + "/bag.tar";
    content_.resize(static_cast<size_t>((kParts - 1) * kPart + 12345));
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + i / 4099);
    WriteFile();
  }
  void TearDown() override {
    qrw::testing::RgwFixture::TearDown();
    (void)fs::RemoveAll(dir_);
  }

  S3Client NewClient() const {
    return S3Client::NewS3ClientExplicitAuth("us-east-1", rgw_->user().access_key,
                                             rgw_->user().secret_key)
        .value();
  }
  void WriteFile() const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << content_; }

  Result<std::string> Upload(S3Client& client, std::ostream* notices) const {
    io::File file = io::File::Open(path_).value();
    return client.SaveLargeFileToS3(bucket_, "bag.tar", "application/x-tar", file, 0, {}, kPart,
                                    notices);
  }

  // The parts the key's unfinished uploads hold, one list each.
  std::vector<std::vector<s3::Part>> Unfinished() const {
    S3Client client = NewClient();
    s3::Bucket bucket = client.S3.GetBucket(bucket_);
    auto uploads = bucket.ListUploads("bag.tar");
    EXPECT_TRUE(uploads.ok()) << uploads.error().message();
    std::vector<std::vector<s3::Part>> out;
    for (const s3::Upload& upload : uploads.ok() ? uploads.value() : std::vector<s3::Upload>{}) {
      auto parts = bucket.ContinueMulti(upload).ListParts();
      EXPECT_TRUE(parts.ok()) << parts.error().message();
      out.push_back(parts.ok() ? parts.value() : std::vector<s3::Part>{});
    }
    return out;
  }

  // Runs the upload in a child process and kills it (SIGKILL: nothing is
  // cleaned up) once the service holds `parts` parts of it.
  void UploadKilledAfter(size_t parts) const {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      S3Client client = NewClient();
      ::_exit(Upload(client, nullptr).ok() ? 0 : 1);
    }
    bool enough = false;
    for (int i = 0; i < 3000 && !enough; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto held = Unfinished();
      enough = held.size() == 1 && held[0].size() >= parts;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(enough) << "the upload never stored " << parts << " parts";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the upload ended before it was killed";
    // The part that was on its way when the child died is settled (and
    // logged) by the service a little later; the next run is counted after.
    (void)SettledLogSize();
  }

  // The size of the service's log once it has stopped growing: the gateway
  // writes a request's line a little after it has answered it, so the
  // requests of one step are counted only after those of the step before.
  size_t SettledLogSize() const {
    size_t seen = 0;
    for (int i = 0; i < 50 && rgw_->GatewayLog().size() != seen; ++i) {
      seen = rgw_->GatewayLog().size();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
  }

  // Part PUTs of the key in the service's log from `from` on.
  int PartPutsSince(size_t from) const {
    const std::string log = rgw_->GatewayLog();
    const std::string request = "PUT /" + bucket_ + "/bag.tar?partNumber=";
    int puts = 0;
    for (size_t at = log.find(request, from); at != std::string::npos;
         at = log.find(request, at + 1)) {
      ++puts;
    }
    return puts;
  }

  // The object is the file's bytes, with the ETag its parts make.
  void ExpectStoredWhole(S3Client& client) const {
    auto head = client.Head(bucket_, "bag.tar");
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(head->ContentLength(), static_cast<int64_t>(content_.size()));
    std::vector<s3::Part> parts;
    for (int64_t offset = 0; offset < static_cast<int64_t>(content_.size()); offset += kPart) {
      parts.push_back(
          s3::Part{0, "", 0, Md5Hex(std::string_view(content_).substr(offset, kPart))});
    }
    EXPECT_EQ(head->Header("Etag"), s3::MultipartUploadEtag(parts));
    EXPECT_TRUE(Unfinished().empty()) << "no unfinished upload is left";
  }

  std::optional<ScopedEnv> env_;
  std::string bucket_;
  std::string dir_;
  std::string path_;
  std::string content_;
};

TEST_F(S3SaveContinueTest, KilledUploadIsContinuedWithTheMissingPartsOnly) {
  UploadKilledAfter(3);
  auto held = Unfinished();
  ASSERT_EQ(held.size(), 1u);
  const size_t stored = held[0].size();
  ASSERT_LT(stored, static_cast<size_t>(kParts));

  S3Client client = NewClient();
  std::ostringstream notices;
  const size_t log_before = SettledLogSize();
  auto url = Upload(client, &notices);
  ASSERT_TRUE(url.ok()) << url.error().message() << "\n" << rgw_->GatewayLog().substr(log_before);
  EXPECT_EQ(PartPutsSince(log_before), kParts - static_cast<int>(stored));
  EXPECT_EQ(notices.str(), Sprintf("[INFO]  Continuing the unfinished upload of 'bag.tar': %d "
                                   "of %d parts are stored.\n",
                                   stored, kParts));
  ExpectStoredWhole(client);
}

TEST_F(S3SaveContinueTest, ChangedFileIsSentAnew) {
  UploadKilledAfter(3);
  content_[kPart + 17] ^= 1;  // a byte of part 2
  WriteFile();

  S3Client client = NewClient();
  std::ostringstream notices;
  const size_t log_before = SettledLogSize();
  auto url = Upload(client, &notices);
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(PartPutsSince(log_before), kParts);
  EXPECT_THAT(notices.str(),
              ::testing::MatchesRegex("\\[INFO\\]  The unfinished upload of 'bag.tar' does not "
                                      "hold this file's bytes \\(part 2 has the ETag [^\n]+\\), "
                                      "so the file has changed since: that upload was aborted, "
                                      "and the file is sent anew.\n"));
  ExpectStoredWhole(client);
}

// Several unfinished uploads of the key: the newest is continued, the
// others are aborted once the object is proven. One of a longer key that
// begins with it is not touched.
TEST_F(S3SaveContinueTest, NewestIsContinuedAndTheOthersAborted) {
  S3Client client = NewClient();
  s3::Bucket bucket = client.S3.GetBucket(bucket_);
  io::File file = io::File::Open(path_).value();
  auto older = bucket.InitMulti("bag.tar", "application/x-tar", "private", {});
  ASSERT_TRUE(older.ok()) << older.error().message();
  auto longer = bucket.InitMulti("bag.tar.old", "application/x-tar", "private", {});
  ASSERT_TRUE(longer.ok()) << longer.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later start time
  auto newer = bucket.InitMulti("bag.tar", "application/x-tar", "private", {});
  ASSERT_TRUE(newer.ok()) << newer.error().message();
  // Parts 1 and 2 into the newer upload, by the client's own part sending.
  {
    std::vector<s3::Part> sent;
    for (int n = 3; n <= kParts; ++n) sent.push_back(s3::Part{n, "x", 0, ""});  // marked as held
    ASSERT_TRUE(newer->PutMissing(file, kPart, &sent, 1).ok());
  }
  std::ostringstream notices;
  const size_t log_before = SettledLogSize();
  auto url = Upload(client, &notices);
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(PartPutsSince(log_before), kParts - 2);
  EXPECT_THAT(notices.str(), HasSubstr("2 of 7 parts are stored"));
  ExpectStoredWhole(client);
  auto others = bucket.ListUploads("bag.tar.old");
  ASSERT_TRUE(others.ok());
  EXPECT_EQ(others->size(), 1u);
}

}  // namespace
}  // namespace qrw
