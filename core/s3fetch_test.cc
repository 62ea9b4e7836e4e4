/*
 * Runs the fetch calls of S3Client against real and scripted peers and checks both the returned
 * record and what is left on disk. The first group runs under the values of kBothSignatures on the
 * shared fixture's server, the second on a moto server that knows multipart parts, the third on a
 * ScriptedPeer whose replies are set by a lambda and whose requests are counted. Tests often alter
 * the S3Key entry rather than the stored object, because FetchToFile judges size and digest by the
 * entry it is given. An Error is true when it holds a failure, so EXPECT_FALSE around a call means
 * that it succeeded.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/multipartetag.h"
#include "core/s3client.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/moto_server.h"
#include "testing/s3_client_fixture.h"
#include "testing/scoped_env.h"

namespace qrw {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using qrw::testing::ScopedEnv;

// Reads the file as raw bytes. A path that cannot be opened also gives an empty string, so an
// empty result alone does not show that the file exists; Exists answers that.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return fs::Lstat(path).ok(); }

class S3FetchTest : public qrw::testing::S3ClientFixture {
 protected:
  // Names the directory without creating it. The fetches make missing parents themselves, and a
  // test that writes into dir_ first has to call MkdirAll. The process id keeps parallel runs
  // apart.
  void SetUp() override {
    S3ClientFixture::SetUp();
    dir_ = filepath::Join(::testing::TempDir(), "fetch-" + std::to_string(::getpid()) + "-" + bucket());
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // The object's entry as the service reports it, with its real size and ETag. A failed lookup is
  // recorded as a non-fatal failure and gives an empty entry, so the test runs on.
  S3Key KeyOf(const std::string& name) {
    auto key = client().GetKey(bucket(), name);
    EXPECT_TRUE(key.ok()) << key.error().message();
    return key.ok() ? key.value() : S3Key{};
  }

  std::string dir_;
};
INSTANTIATE_TEST_SUITE_P(Signatures, S3FetchTest, qrw::testing::kBothSignatures,
                         qrw::testing::SignatureName);

TEST_P(S3FetchTest, VerifiedFetchIntoNewDirectories) {
  // Well below the 64 MiB from which ranges are used, so this takes the single-stream path, where
  // the file and the MD5 are fed from the same bytes.
  std::string content(2 * 1024 * 1024 + 5, 'a');
  content[12345] = 'b';
  Put("bag.tar", content);
  std::string path = dir_ + "/new/deeper/bag.tar";
  FetchResult r = client().FetchToFile(bucket(), KeyOf("bag.tar"), path);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.BucketName, bucket());
  EXPECT_EQ(r.Key, "bag.tar");
  EXPECT_EQ(r.LocalFile, path);
  EXPECT_EQ(r.RemoteMd5, Md5Hex(content));
  EXPECT_EQ(r.LocalMd5, Md5Hex(content));
  EXPECT_TRUE(r.Md5Verified);
  EXPECT_TRUE(r.Md5Verifiable);
  // Retry starts out true and is cleared for a missing key or a digest mismatch, so a success
  // leaves it set.
  EXPECT_TRUE(r.Retry);
  EXPECT_EQ(r.Warning, "");
  // Comparing inside EXPECT_TRUE keeps a failure from printing two megabytes of content.
  EXPECT_TRUE(Slurp(path) == content);
}

// Zero bytes copied equals the entry's size of 0, so the fetch goes on to the MD5 comparison and
// commits an empty file instead of treating the empty body as a failure.
TEST_P(S3FetchTest, EmptyObjectIsVerified) {
  Put("empty.tar", "");
  FetchResult r = client().FetchToFile(bucket(), KeyOf("empty.tar"), dir_ + "/empty.tar");
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_TRUE(r.Md5Verified);
  EXPECT_EQ(Slurp(dir_ + "/empty.tar"), "");
}

TEST_P(S3FetchTest, MismatchDeletesTheFile) {
  Put("bag.tar", "real content");
  S3Key key = KeyOf("bag.tar");
  // Only the entry's ETag changes. Its size still matches the 12 stored bytes, so the copy
  // completes and the failure comes from the digest. The quotes imitate a real ETag;
  // newFetchResult strips them.
  key.ETag = "\"" + Md5Hex("other content") + "\"";
  std::string path = dir_ + "/bag.tar";
  FetchResult r = client().FetchToFile(bucket(), key, path);
  EXPECT_EQ(r.ErrorMessage, Sprintf("Our md5 sum '%s' does not match the S3 md5 sum '%s'",
                                    Md5Hex("real content"), Md5Hex("other content")));
  EXPECT_TRUE(r.Md5Verifiable);
  EXPECT_FALSE(r.Md5Verified);
  EXPECT_FALSE(r.Retry);
  EXPECT_FALSE(Exists(path));
}

// Without a part size from the service (s3rver has no parts), a multipart
// object's MD5 cannot be checked.
TEST_P(S3FetchTest, MultipartObjectWithoutPartSizeSkipsTheMd5) {
  std::string path = dir_ + "/src.bin";
  ASSERT_FALSE(fs::MkdirAll(dir_, 0755));
  std::string content(300000, 'm');
  {
    auto f = io::File::Create(path);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->Write(content.data(), content.size()));
  }
  auto file = io::File::Open(path);
  ASSERT_TRUE(file.ok());
  // 300000 bytes in chunks of 100000 make three parts. The byte count of 0 feeds nothing but the
  // progress display.
  auto url = client().SaveLargeFileToS3(bucket(), "multi.tar", "application/x-tar", file.value(),
                                        0, {}, 100000);
  ASSERT_TRUE(url.ok()) << url.error().message();
  // Amazon S3 gives a multipart object an ETag with a part count ("...-3");
  // s3rver does not, so the entry says so here.
  S3Key key = KeyOf("multi.tar");
  key.ETag = "\"" + Md5Hex("not the content") + "-3\"";
  FetchResult r = client().FetchToFile(bucket(), key, dir_ + "/multi.tar");
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.Warning, "Skipping md5 check on multi.tar: this was a multi-part upload");
  EXPECT_FALSE(r.Md5Verified);
  EXPECT_FALSE(r.Md5Verifiable);
  // With no part size there is nothing to compare with, so FetchToFile passes no digest to the
  // copy and LocalMd5 stays empty.
  EXPECT_EQ(r.LocalMd5, "");
  EXPECT_TRUE(Slurp(dir_ + "/multi.tar") == content);
}

// An object of 64 MiB or more comes as ranges on several connections and is
// verified as from one stream; without a local copy (nothing to read the
// digests back from) it comes as one stream.
TEST_P(S3FetchTest, LargeObjectComesAsRanges) {
  ScopedEnv env({{"QRW_S3_MAX_CONCURRENCY", std::string("4")}});
  std::string content((64 << 20) + 3, 'r');
  // Marks every 1000th byte with a changing value: byte 5000 holds 5, and byte 256000 wraps round
  // to 0. In a run of equal bytes, ranges written at the wrong offset or digested out of order
  // would go unnoticed.
  for (size_t i = 0; i < content.size(); i += 1000) content[i] = static_cast<char>(i / 1000);
  Put("large.tar", content);
  const std::string path = dir_ + "/large.tar";
  FetchResult r = client().FetchToFile(bucket(), KeyOf("large.tar"), path);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_TRUE(r.Md5Verified);
  EXPECT_EQ(r.LocalMd5, Md5Hex(content));
  EXPECT_TRUE(Slurp(path) == content);

  auto gf = std::make_shared<GenericFile>();
  gf->URI = client().ObjectURL(bucket(), "large.tar");
  FixityResult fixity(gf);
  EXPECT_FALSE(client().FetchAndCalculateSha256(&fixity, ""));
  EXPECT_EQ(fixity.Sha256, Sha256Hex(content));
}

TEST_P(S3FetchTest, MissingObjectIsNotRetried) {
  // Built by hand, since GetKey would find no such object. The size and the MD5 are plausible but
  // not reached: the ETag has no part count, so the first request is the GET that fails.
  S3Key key{"absent.tar", "", 3, "\"" + Md5Hex("abc") + "\"", "", {}};
  FetchResult r = client().FetchToFile(bucket(), key, dir_ + "/absent.tar");
  // rfind with position 0 is a prefix test; the rest of the message is the service's own error
  // text.
  EXPECT_EQ(r.ErrorMessage.rfind("Error retrieving file " + bucket() + "/absent.tar: ", 0), 0u)
      << r.ErrorMessage;
  EXPECT_FALSE(r.Retry);
  EXPECT_FALSE(Exists(dir_ + "/absent.tar"));
}

// Names in the folder, hidden ones included.
std::vector<std::string> Names(const std::string& dir) {
  // Lists entries by base name and leaves out the folder itself. A temporary file left behind by a
  // fetch would show up as an extra name.
  std::vector<std::string> names;
  (void)fs::Walk(dir, [&](const std::string& path, const fs::FileInfo&) {
    if (path != dir) names.push_back(filepath::Base(path));
    return Error();
  });
  return names;
}

// A failed fetch leaves no partial file, and a file already at the path
// (an earlier good copy) stays as it was, for every fetch.
TEST_P(S3FetchTest, FailedFetchLeavesAnEarlierFileAsItWas) {
  Put("bag.tar", "abcdef");
  ASSERT_FALSE(fs::MkdirAll(dir_, 0755));
  const std::string path = dir_ + "/bag.tar";
  std::ofstream(path) << "the earlier good copy";
  S3Key key = KeyOf("bag.tar");
  // The stream ends normally after 6 bytes, so the copy itself reports no error and the size
  // comparison after it has to catch the difference.
  key.Size = 10;
  FetchResult r = client().FetchToFile(bucket(), key, path);
  EXPECT_EQ(r.ErrorMessage,
            "While downloading from receiving bucket, copied only 6 of 10 bytes for bag.tar");
  EXPECT_TRUE(r.Retry);
  // The true size again, so that this fetch gets past the size check and fails at the MD5
  // comparison instead.
  key.Size = 6;
  key.ETag = "\"" + Md5Hex("other") + "\"";
  EXPECT_NE(client().FetchToFile(bucket(), key, path).ErrorMessage, "");
  // Fails while opening the object, before a pending file is created; here a true value is the
  // expected error.
  EXPECT_TRUE(client().FetchToFileWithoutChecksum(bucket(), "absent.tar", path));
  EXPECT_EQ(Slurp(path), "the earlier good copy");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"bag.tar"});

  // A good fetch replaces it.
  EXPECT_FALSE(client().FetchToFileWithoutChecksum(bucket(), "bag.tar", path));
  EXPECT_EQ(Slurp(path), "abcdef");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"bag.tar"});
}

TEST_P(S3FetchTest, DirectoryThatCannotBeMade) {
  Put("bag.tar", "abc");
  ASSERT_FALSE(fs::MkdirAll(dir_, 0755));
  // A plain file stands where a parent directory is needed, so MkdirAll fails. The object has to
  // exist all the same, because the body is opened before the directory is made.
  std::ofstream(dir_ + "/plainfile") << "x";
  FetchResult r = client().FetchToFile(bucket(), KeyOf("bag.tar"), dir_ + "/plainfile/sub/bag.tar");
  EXPECT_EQ(r.ErrorMessage.rfind("Could not create directory " + dir_ + "/plainfile/sub to download file into: ", 0), 0u)
      << r.ErrorMessage;
  EXPECT_TRUE(r.Retry);
}

TEST_P(S3FetchTest, WithoutChecksum) {
  Put("plain.tar", "plain bytes");
  EXPECT_FALSE(client().FetchToFileWithoutChecksum(bucket(), "plain.tar", dir_ + "/x/plain.tar"));
  EXPECT_EQ(Slurp(dir_ + "/x/plain.tar"), "plain bytes");
  Error err = client().FetchToFileWithoutChecksum(bucket(), "nope.tar", dir_ + "/nope.tar");
  EXPECT_EQ(err.message().rfind("Error retrieving file from " + bucket() + "/nope.tar: ", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("key does not exist"), std::string::npos);
}

TEST_P(S3FetchTest, Sha256WithAndWithoutALocalCopy) {
  Put("bag.tar", "sha content");
  auto gf = std::make_shared<GenericFile>();
  gf->URI = client().ObjectURL(bucket(), "bag.tar");
  FixityResult fixity(gf);
  EXPECT_FALSE(client().FetchAndCalculateSha256(&fixity, ""));
  EXPECT_EQ(fixity.Sha256, Sha256Hex("sha content"));
  EXPECT_TRUE(fixity.S3FileExists);
  EXPECT_EQ(fixity.ErrorMessage, "");

  FixityResult kept(gf);
  std::string path = dir_ + "/kept/bag.tar";
  EXPECT_FALSE(client().FetchAndCalculateSha256(&kept, path));
  EXPECT_EQ(kept.Sha256, Sha256Hex("sha content"));
  EXPECT_EQ(Slurp(path), "sha content");

  auto missing = std::make_shared<GenericFile>();
  missing->URI = client().ObjectURL(bucket(), "missing.tar");
  FixityResult gone(missing);
  // Both flags are set beforehand, so finding them false afterwards shows that the missing key
  // cleared them.
  gone.S3FileExists = true;
  gone.Retry = true;
  Error err = client().FetchAndCalculateSha256(&gone, "");
  EXPECT_EQ(err.message(), gone.ErrorMessage);
  EXPECT_EQ(gone.ErrorMessage.rfind("Error retrieving file from receiving bucket: ", 0), 0u);
  EXPECT_FALSE(gone.S3FileExists);
  EXPECT_FALSE(gone.Retry);
  EXPECT_EQ(gone.Sha256, "");
}

TEST_P(S3FetchTest, FetchUrl) {
  Put("url.tar", "by url");
  FetchResult r = client().FetchURLToFile(client().ObjectURL(bucket(), "url.tar"), dir_ + "/url.tar");
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_TRUE(r.Md5Verified);
  EXPECT_EQ(Slurp(dir_ + "/url.tar"), "by url");

  std::string url = client().ObjectURL(bucket(), "nothing.tar");
  FetchResult failed = client().FetchURLToFile(url, dir_ + "/nothing.tar");
  EXPECT_EQ(failed.ErrorMessage, Sprintf("Could not get key info for %s: Key 'nothing.tar' not "
                                         "found in bucket '%s'", url, bucket()));
  EXPECT_FALSE(failed.Retry);
  // The lookup fails before FetchToFile is reached, so the record is a fresh one holding just the
  // message and Retry.
  EXPECT_EQ(failed.BucketName, "");
}

// ---- Multipart objects on a peer that has parts (moto) ----

class S3FetchMultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = qrw::testing::MotoServer::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto moto = qrw::testing::MotoServer::Shared();
    ASSERT_TRUE(moto.ok()) << moto.error().message();
    // The moto server is shared, so the counter gives every test a bucket of its own: mp-<pid>-1,
    // then mp-<pid>-2.
    static int counter = 0;
    bucket_ = Sprintf("mp-%d-%d", ::getpid(), ++counter);
    qrw::testing::MotoServer* server = moto.value();
    ASSERT_FALSE(server->CreateBucket(bucket_));
    // The client is given no endpoint as an argument, so the variable has to be set before the
    // client is made. As env_ is declared before client_, it is also destroyed after it.
    env_.emplace(std::vector<std::pair<std::string, std::string>>{
        {"AWS_ENDPOINT_URL_S3", server->endpoint()}});
    client_.emplace(S3Client::NewS3ClientExplicitAuth("us-east-1", server->user().access_key,
                                                      server->user().secret_key)
                        .value());
    dir_ = filepath::Join(::testing::TempDir(), "mpfetch-" + bucket_);
    ASSERT_FALSE(fs::MkdirAll(dir_, 0755));
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // Stores `content` by multipart upload in parts of 5 MiB (the service's
  // smallest); returns its listing entry.
  S3Key PutMultipart(const std::string& name, const std::string& content) {
    const std::string source = dir_ + "/source";
    // The unnamed stream is closed at the end of this statement, so the content is flushed before
    // the file is opened for upload.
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
  // 11 MiB in parts of 5 MiB gives 5 + 5 + 1, hence the part count of 3 expected below.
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
  // LocalMd5 is the MD5 of the whole file, not the ETag recomputed from the parts, although the
  // latter decides Md5Verified.
  EXPECT_EQ(r.LocalMd5, Md5Hex(content));
  EXPECT_TRUE(Slurp(path) == content);

  // An ETag the bytes do not give: a mismatch like any other.
  key.ETag = "\"" + Md5Hex("other") + "-3\"";
  r = client_->FetchToFile(bucket_, key, path + ".2");
  // The altered ETag keeps its "-3", so the part size is still found and the ETag recomputed. The
  // message therefore quotes the value the service really stored.
  EXPECT_EQ(r.ErrorMessage, Sprintf("Our md5 sum '%s' does not match the S3 md5 sum '%s-3'",
                                    stored, Md5Hex("other")));
  EXPECT_FALSE(r.Md5Verified);
  EXPECT_FALSE(r.Retry);
  EXPECT_FALSE(Exists(path + ".2"));
}

// ---- Faults, on a scripted peer ----

using qrw::testing::ScriptedPeer;

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid());
}

TEST(S3FetchFaults, OpeningIsTriedFiveTimes) {
  ScriptedPeer peer([](const FaultRequest&) {
    return FaultReply{403, {}, "<Error><Message>Try later.</Message></Error>"};
  });
  std::string path = TempPath("five");
  // The ETag has no dash, so no HEAD for a first part is sent and the count below covers nothing
  // but attempts to open the body. A 403 is not a missing key, so Retry stays true.
  FetchResult r = peer.client.FetchToFile("b", S3Key{"k.tar", "", 1, "\"x\"", "", {}}, path);
  EXPECT_EQ(r.ErrorMessage, "Error retrieving file b/k.tar: 403 Forbidden: Try later.");
  EXPECT_TRUE(r.Retry);
  EXPECT_EQ(peer.server.requests(), 5);

  // The first success ends the attempts.
  int calls = 0;
  // Calls 1 and 2 get a 503 and call 3 the body, which makes three requests in all.
  ScriptedPeer flaky([&calls](const FaultRequest&) {
    return ++calls < 3 ? FaultReply{503, {}, ""} : FaultReply{200, {}, "abc"};
  });
  r = flaky.client.FetchToFile("b", S3Key{"k.tar", "", 3, "\"" + Md5Hex("abc") + "\"", "", {}},
                               path);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(flaky.server.requests(), 3);
  ::unlink(path.c_str());
}

TEST(S3FetchFaults, BodyCutShortLeavesNoFile) {
  ScriptedPeer peer([](const FaultRequest&) {
    FaultReply reply{200, {}, std::string(5000, 'p')};
    // Announces 9000 bytes but sends 5000, so the reader reports the early end as an error and the
    // copy fails before the digest is compared.
    reply.announced_length = 9000;
    return reply;
  });
  std::string path = TempPath("short");
  FetchResult r = peer.client.FetchToFile("b", S3Key{"k.tar", "", 9000, "\"x\"", "", {}}, path);
  EXPECT_EQ(r.ErrorMessage,
            "Error copying file from receiving bucket: reply body ended after 5000 of 9000 bytes");
  EXPECT_TRUE(r.Retry);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(peer.server.requests(), 1);  // the copy attempts reuse the stream

  FixityResult fixity(std::make_shared<GenericFile>());
  // The URI serves to give bucket "b" and key "k.tar"; the request itself goes to the scripted
  // peer.
  fixity.GenericFile->URI = "https://host/b/k.tar";
  Error err = peer.client.FetchAndCalculateSha256(&fixity, "");
  EXPECT_EQ(err.message().rfind("Error calculating SHA256 checksum from S3 data stream: ", 0), 0u)
      << err.message();
  EXPECT_TRUE(fixity.Retry);
  // Set once the body has been opened, so it holds even though the copy failed later.
  EXPECT_TRUE(fixity.S3FileExists);
  EXPECT_EQ(fixity.Sha256, "");
  ::unlink(path.c_str());
}

TEST(S3FetchFaults, Sha256RecordChecksComeFirst) {
  ScriptedPeer peer([](const FaultRequest&) { return FaultReply{200, {}, "x"}; });
  EXPECT_EQ(peer.client.FetchAndCalculateSha256(nullptr, "").message(),
            "Param fixityResult cannot be nil");
  FixityResult empty;
  EXPECT_EQ(peer.client.FetchAndCalculateSha256(&empty, "").message(),
            "FixityResult.GenericFile cannot be nil");
  FixityResult invalid(std::make_shared<GenericFile>());
  invalid.GenericFile->URI = "a/b/c";
  invalid.Retry = true;
  Error err = peer.client.FetchAndCalculateSha256(&invalid, "");
  EXPECT_EQ(err.message(), "GenericFile URI 'a/b/c' is invalid");
  EXPECT_FALSE(invalid.Retry);
  // The record and its URI are checked before anything is opened, so none of the three calls
  // reaches the peer.
  EXPECT_EQ(peer.server.requests(), 0);
}

}  // namespace
}  // namespace qrw
