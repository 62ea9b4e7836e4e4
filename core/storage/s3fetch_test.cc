#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/storage/multipartetag.h"
#include "core/storage/partialdownload.h"
#include "core/storage/s3client.h"
#include "platform/crc64nvme.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/multipart_etag.h"
#include "testing/s3_client_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qrw {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using qrw::testing::ObjectReply;
using qrw::testing::MultipartEtagOf;
using qrw::testing::MultipartEtagOfParts;
using qrw::testing::ScopedEnv;

// A file that cannot be opened reads as "", just like an empty one, so a test for an empty file
// needs another check beside this one.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lstat does not follow symbolic links, so a dangling link counts as existing. Any Lstat error,
// not just a missing path, counts as absent.
bool Exists(const std::string& path) { return fs::Lstat(path).ok(); }

class S3FetchTest : public qrw::testing::S3ClientFixture {
 protected:
  // The base SetUp has to run first because the folder name includes bucket(). The folder is only
  // named here, not made: several tests rely on the fetch to create it, and those that need it
  // beforehand call MkdirAll themselves.
  void SetUp() override {
    S3ClientFixture::SetUp();
    dir_ = filepath::Join(::testing::TempDir(), "fetch-" + std::to_string(::getpid()) + "-" + bucket());
  }
  // The result is dropped because cleanup is best effort, and a test may never have created the
  // folder.
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // ASSERT macros cannot be used in a function that returns a value, so a failed lookup is
  // recorded with EXPECT and an empty S3Key is returned; the test then goes on and fails further
  // down as well.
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
  // 2 MiB + 5 is 2,097,157 bytes, so the last block read is a short one. The single 'b' below
  // breaks the uniform fill.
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
  EXPECT_EQ(r.Proof, Verification::kProvenByMd5);
  // Retry is true after a success too, so it says nothing about whether the fetch worked; read
  // ErrorMessage for that.
  EXPECT_TRUE(r.Retry);
  EXPECT_EQ(r.Warning, "");
  // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print megabytes of content
  // on a failure.
  EXPECT_TRUE(Slurp(path) == content);
}

TEST_P(S3FetchTest, EmptyObjectIsVerified) {
  Put("empty.tar", "");
  FetchResult r = client().FetchToFile(bucket(), KeyOf("empty.tar"), dir_ + "/empty.tar");
  EXPECT_EQ(r.ErrorMessage, "");
  // This carries the weight of the test, since Slurp below would also give "" if no file had been
  // written.
  EXPECT_TRUE(r.Md5Verified);
  EXPECT_EQ(Slurp(dir_ + "/empty.tar"), "");
}

TEST_P(S3FetchTest, MismatchDeletesTheFile) {
  Put("bag.tar", "real content");
  S3Key key = KeyOf("bag.tar");
  key.ETag = "\"" + Md5Hex("other content") + "\"";
  std::string path = dir_ + "/bag.tar";
  FetchResult r = client().FetchToFile(bucket(), key, path);
  EXPECT_EQ(r.ErrorMessage, Sprintf("Our md5 sum '%s' does not match the S3 md5 sum '%s'",
                                    Md5Hex("real content"), Md5Hex("other content")));
  EXPECT_EQ(r.Failure.kind(), ErrorKind::kMismatch);
  EXPECT_TRUE(r.Md5Verifiable);
  EXPECT_FALSE(r.Md5Verified);
  EXPECT_FALSE(r.Retry);
  EXPECT_FALSE(Exists(path));
}

// s3rver gives no part size (a HEAD of part 1 answers for the whole object),
// so a multipart ETag is tried for the part sizes common tools use, and for
// every whole MiB size that fits when few do: those of 8 MiB (aws), 5 MiB
// and 6 MiB parts prove the bytes; one of parts of 6,000,000 bytes, which
// no size tried gives, proves nothing, and the file is kept. Amazon S3
// gives such an object's ETag; s3rver does not, so the entry says it.
TEST_P(S3FetchTest, MultipartEtagWithoutPartSizeIsTriedForCommonSizes) {
  std::string content((17 << 20) + 99, 'm');
  for (size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i);
  Put("multi.tar", content);
  struct Case {
    size_t part_size;
    Verification proof;
  };
  for (const Case& c : {Case{8 << 20, Verification::kProvenByMultipartEtag},
                        Case{5 << 20, Verification::kProvenByMultipartEtag},
                        Case{6 << 20, Verification::kProvenByMultipartEtag},
                        Case{6000000, Verification::kUnproven}}) {
    SCOPED_TRACE(c.part_size);
    S3Key key = KeyOf("multi.tar");
    key.ETag = "\"" + MultipartEtagOf(content, c.part_size) + "\"";
    const std::string path = dir_ + "/multi-" + std::to_string(c.part_size) + ".tar";
    FetchResult r = client().FetchToFile(bucket(), key, path);
    EXPECT_EQ(r.ErrorMessage, "");
    EXPECT_EQ(r.Proof, c.proof);
    EXPECT_EQ(r.Md5Verified, c.proof != Verification::kUnproven);
    EXPECT_EQ(r.Warning, c.proof == Verification::kUnproven
                             ? "Skipping md5 check on multi.tar: this was a multi-part upload"
                             : "");
    EXPECT_EQ(r.LocalMd5, Md5Hex(content));
    EXPECT_TRUE(Slurp(path) == content);
  }
}

// An object of 64 MiB or more comes as ranges on several connections and is
// verified as from one stream; without a local copy (nothing to read the
// digests back from) it comes as one stream.
TEST_P(S3FetchTest, LargeObjectComesAsRanges) {
  ScopedEnv env({{"QRW_S3_MAX_CONCURRENCY", std::string("4")}});
  std::string content((64 << 20) + 3, 'r');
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
  EXPECT_TRUE(client().FetchAndCalculateSha256(&fixity, "").ok());
  EXPECT_EQ(fixity.Sha256, Sha256Hex(content));

  // The plain copies into a file come as ranges too.
  ASSERT_TRUE(client().FetchToFileWithoutChecksum(bucket(), "large.tar", path + ".plain").ok());
  EXPECT_TRUE(Slurp(path + ".plain") == content);
  FixityResult kept(gf);
  ASSERT_TRUE(client().FetchAndCalculateSha256(&kept, path + ".sha").ok());
  EXPECT_EQ(kept.Sha256, Sha256Hex(content));
  EXPECT_TRUE(Slurp(path + ".sha") == content);
}

// Names in the folder, hidden ones included.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  (void)fs::Walk(dir, [&](const std::string& path, const fs::FileInfo&) {
    // The walk reports the starting folder too, which is skipped. Returning an empty Error lets
    // the walk go on. Only base names are kept, so a file in a subfolder would appear without its
    // folder.
    if (path != dir) names.push_back(filepath::Base(path));
    return Error();
  });
  return names;
}

// A kept partial file longer than its object (extended between runs) is
// read back cut to the object's size: the proof covers the object's bytes,
// and the file that takes the name holds exactly them.
TEST_P(S3FetchTest, PartialLongerThanItsObjectIsCutToIt) {
  ScopedEnv env({{"QRW_S3_MAX_CONCURRENCY", std::string("4")}});
  std::string content((64 << 20) + 3, 'r');
  for (size_t i = 0; i < content.size(); i += 1000) content[i] = static_cast<char>(i / 999);
  Put("long.tar", content);
  const S3Key key = KeyOf("long.tar");
  const std::string path = dir_ + "/long.tar";
  ASSERT_TRUE(fs::MkdirAll(dir_, 0755).ok());
  std::ofstream(PartialFilePath(path), std::ios::binary) << content << std::string(1 << 20, 'x');
  PartialRecord kept{bucket(), key.Key, key.ETag, key.Size, key.Size - 1, {}};
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(path), kept).ok());
  FetchResult r = client().FetchToFile(bucket(), key, path);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.Proof, Verification::kProvenByMd5);
  EXPECT_EQ(fs::Lstat(path).ok() ? fs::Lstat(path)->size : -1, key.Size);
  EXPECT_TRUE(Slurp(path) == content);
}

// A kept partial whose bytes do not give the object's MD5 fails the fetch
// as a mismatch that names the kept bytes, not the bucket alone, and may be
// retried: they are removed, and the next fetch gets the whole object.
TEST_P(S3FetchTest, KeptBytesThatDoNotMatchAreRemovedAndFetchedAgain) {
  ScopedEnv env({{"QRW_S3_MAX_CONCURRENCY", std::string("4")}});
  std::string content((64 << 20) + 3, 'r');
  for (size_t i = 0; i < content.size(); i += 1000) content[i] = static_cast<char>(i / 997);
  Put("kept.tar", content);
  const S3Key key = KeyOf("kept.tar");
  const std::string path = dir_ + "/kept.tar";
  ASSERT_TRUE(fs::MkdirAll(dir_, 0755).ok());
  std::string tampered = content.substr(0, 1 << 20);
  tampered[4321] ^= 1;
  std::ofstream(PartialFilePath(path), std::ios::binary) << tampered;
  PartialRecord kept{bucket(), key.Key, key.ETag, key.Size, 1 << 20, {}};
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(path), kept).ok());
  FetchResult r = client().FetchToFile(bucket(), key, path);
  EXPECT_EQ(r.Failure.kind(), ErrorKind::kMismatch);
  EXPECT_NE(r.ErrorMessage.find(Sprintf("(%d of its bytes were kept in %s by an earlier run",
                                        1 << 20, PartialFilePath(path))),
            std::string::npos)
      << r.ErrorMessage;
  EXPECT_TRUE(r.Retry);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{});
  r = client().FetchToFile(bucket(), key, path);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_TRUE(Slurp(path) == content);
}

TEST_P(S3FetchTest, MissingObjectIsNotRetried) {
  // Built by hand because KeyOf would fail for an object that is not there. Size 3 and the MD5 of
  // "abc" agree with each other, so the absence is the only thing wrong.
  S3Key key{"absent.tar", "", 3, "\"" + Md5Hex("abc") + "\"", "", {}};
  FetchResult r = client().FetchToFile(bucket(), key, dir_ + "/absent.tar");
  // rfind(prefix, 0) == 0 is a "starts with" test; what follows the prefix is the server's own
  // wording and is left open.
  EXPECT_EQ(r.ErrorMessage.rfind("Error retrieving file " + bucket() + "/absent.tar: ", 0), 0u)
      << r.ErrorMessage;
  EXPECT_FALSE(r.Retry);
  EXPECT_FALSE(Exists(dir_ + "/absent.tar"));
}


// A failed fetch leaves no partial file, and a file already at the path
// (an earlier good copy) stays as it was, for every fetch.
TEST_P(S3FetchTest, FailedFetchLeavesAnEarlierFileAsItWas) {
  Put("bag.tar", "abcdef");
  ASSERT_TRUE(fs::MkdirAll(dir_, 0755).ok());
  const std::string path = dir_ + "/bag.tar";
  std::ofstream(path) << "the earlier good copy";
  S3Key key = KeyOf("bag.tar");
  key.Size = 10;
  FetchResult r = client().FetchToFile(bucket(), key, path);
  EXPECT_EQ(r.Failure.kind(), ErrorKind::kMismatch) << r.ErrorMessage;
  EXPECT_TRUE(r.Retry);
  key.Size = 6;
  key.ETag = "\"" + Md5Hex("other") + "\"";
  EXPECT_NE(client().FetchToFile(bucket(), key, path).ErrorMessage, "");
  EXPECT_TRUE(client().FetchToFileWithoutChecksum(bucket(), "absent.tar", path).failed());
  EXPECT_EQ(Slurp(path), "the earlier good copy");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"bag.tar"});

  // A good fetch replaces it.
  EXPECT_TRUE(client().FetchToFileWithoutChecksum(bucket(), "bag.tar", path).ok());
  EXPECT_EQ(Slurp(path), "abcdef");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"bag.tar"});
}

TEST_P(S3FetchTest, DirectoryThatCannotBeMade) {
  Put("bag.tar", "abc");
  ASSERT_TRUE(fs::MkdirAll(dir_, 0755).ok());
  std::ofstream(dir_ + "/plainfile") << "x";
  FetchResult r = client().FetchToFile(bucket(), KeyOf("bag.tar"), dir_ + "/plainfile/sub/bag.tar");
  EXPECT_EQ(r.ErrorMessage.rfind("Could not create directory " + dir_ + "/plainfile/sub to download file into: ", 0), 0u)
      << r.ErrorMessage;
  EXPECT_TRUE(r.Retry);
}

TEST_P(S3FetchTest, WithoutChecksum) {
  Put("plain.tar", "plain bytes");
  EXPECT_TRUE(
      client().FetchToFileWithoutChecksum(bucket(), "plain.tar", dir_ + "/x/plain.tar").ok());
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
  EXPECT_TRUE(client().FetchAndCalculateSha256(&fixity, "").ok());
  EXPECT_EQ(fixity.Sha256, Sha256Hex("sha content"));
  EXPECT_TRUE(fixity.S3FileExists);
  EXPECT_EQ(fixity.ErrorMessage, "");

  FixityResult kept(gf);
  std::string path = dir_ + "/kept/bag.tar";
  EXPECT_TRUE(client().FetchAndCalculateSha256(&kept, path).ok());
  EXPECT_EQ(kept.Sha256, Sha256Hex("sha content"));
  EXPECT_EQ(Slurp(path), "sha content");

  auto missing = std::make_shared<GenericFile>();
  missing->URI = client().ObjectURL(bucket(), "missing.tar");
  FixityResult gone(missing);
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
  // Only a URL is given, so the expected ETag comes from a key lookup made by the call itself,
  // which is why the result can be verified.
  FetchResult r = client().FetchURLToFile(client().ObjectURL(bucket(), "url.tar"), dir_ + "/url.tar");
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_TRUE(r.Md5Verified);
  EXPECT_EQ(Slurp(dir_ + "/url.tar"), "by url");

  std::string url = client().ObjectURL(bucket(), "nothing.tar");
  FetchResult failed = client().FetchURLToFile(url, dir_ + "/nothing.tar");
  EXPECT_EQ(failed.ErrorMessage, Sprintf("Could not get key info for %s: Key 'nothing.tar' not "
                                         "found in bucket '%s'", url, bucket()));
  EXPECT_FALSE(failed.Retry);
  // The lookup failed before any transfer, and the result then does not carry the bucket name.
  EXPECT_EQ(failed.BucketName, "");
}

// ---- Faults, on a scripted peer ----

using qrw::testing::ScriptedPeer;

// The process id keeps test binaries running side by side apart. Nothing removes these files
// automatically, so tests unlink what they may leave.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid());
}

// The fetch opens a body once; the client's own attempts are all there are:
// five GETs under a 503 on every request, one for a refusal.
TEST(S3FetchFaults, OpeningIsTheClientsAttemptsAlone) {
  for (const int status : {503, 403}) {
    ScriptedPeer peer([status](const FaultRequest&) {
      return FaultReply{status, {}, "<Error><Message>Try later.</Message></Error>"};
    });
    std::string path = TempPath("five");
    FetchResult r = peer.client.FetchToFile("b", S3Key{"k.tar", "", 1, "\"x\"", "", {}}, path);
    EXPECT_EQ(r.ErrorMessage.rfind("Error retrieving file b/k.tar: ", 0), 0u) << r.ErrorMessage;
    // True for the 403 as well: the client does not repeat a refusal itself, yet the caller may.
    // Compare MissingObjectIsNotRetried, where the flag is cleared.
    EXPECT_TRUE(r.Retry);
    EXPECT_EQ(peer.server.requests(), status == 503 ? 5 : 1) << status;
  }
}

// A full-object CRC64NVME checksum that the reply gives (asked for with
// x-amz-checksum-mode) must match, and proves a multipart object of any part
// size; one that does not match fails the fetch whatever the ETag says. A
// value that is no 8-byte checksum is no proof either way.
TEST(S3FetchFaults, FullObjectCrc64) {
  std::string content(100000, 'c');
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  const std::string crc = Crc64NvmeBase64(Crc64NvmeOf(content));
  const std::string wrong = Crc64NvmeBase64(Crc64NvmeOf(content + "x"));
  // 3 parts of 100,000 bytes: between 33,334 and 49,999 bytes each, a part
  // size no common tool uses.
  const std::string unusual = "\"" + Md5Hex("parts") + "-3\"";
  const std::string plain = "\"" + Md5Hex(content) + "\"";
  struct Case {
    std::string etag, checksum, type;
    Verification proof;  // kUnproven with mismatch: the fetch fails
    bool mismatch;
  };
  const Case cases[] = {
      {unusual, crc, "FULL_OBJECT", Verification::kProvenByCrc64, false},
      {unusual, crc, "", Verification::kProvenByCrc64, false},
      {unusual, wrong, "FULL_OBJECT", Verification::kUnproven, true},
      {plain, crc, "FULL_OBJECT", Verification::kProvenByMd5, false},
      {plain, wrong, "FULL_OBJECT", Verification::kUnproven, true},
      {unusual, "3q2+7w==", "FULL_OBJECT", Verification::kUnproven, false},  // 4 bytes
      {unusual, wrong, "COMPOSITE", Verification::kUnproven, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.etag + " " + c.checksum + " " + c.type);
    ScriptedPeer peer([&](const FaultRequest& r) {
      if (r.method != "GET") return FaultReply{400, {}, ""};  // no parts
      FaultReply reply{200, {{"ETag", c.etag}, {"x-amz-checksum-crc64nvme", c.checksum}}, content};
      if (!c.type.empty()) reply.headers.emplace_back("x-amz-checksum-type", c.type);
      return reply;
    });
    const std::string path = TempPath("crc");
    FetchResult r = peer.client.FetchToFile("b", S3Key{"k.tar", "", 100000, c.etag, "", {}}, path);
    EXPECT_EQ(r.Proof, c.proof);
    EXPECT_EQ(r.Failure.kind(), c.mismatch ? ErrorKind::kMismatch : ErrorKind::kOther) << r.ErrorMessage;
    EXPECT_EQ(r.Retry, !c.mismatch);
    EXPECT_EQ(Exists(path), !c.mismatch);
    for (FaultRequest logged : peer.server.log()) {
      if (logged.method == "GET") {
        EXPECT_EQ(logged.headers["x-amz-checksum-mode"], "ENABLED");
      }
    }
    ::unlink(path.c_str());
  }
}

// S3 allows parts of unequal sizes. The ETag recomputed for the size of part
// 1, as if all were alike, does not give such an object's ETag: that is no
// mismatch, only unproven, until the service has told every part's size
// (HEAD ?partNumber=N); then the ETag of those sizes proves the bytes, or
// is a mismatch. A matching CRC64NVME proves them whatever the ETag.
TEST(S3FetchFaults, PartsOfUnequalSizes) {
  std::string content(3400, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const std::vector<size_t> unequal = {600, 600, 600, 600, 500, 500};
  const std::vector<size_t> alike = {600, 600, 600, 600, 600, 400};
  const std::string wrong = Md5Hex("other") + "-6";
  const std::string crc = Crc64NvmeBase64(Crc64NvmeOf(content));
  struct Case {
    const char* what;
    std::vector<size_t> parts;  // as the service tells them
    std::string etag;
    int told;  // parts the service answers for: 1, or all 6
    std::string checksum;
    Verification proof;
    bool mismatch;
  };
  const Case cases[] = {
      {"every size told", unequal, MultipartEtagOfParts(content, unequal), 6, "",
       Verification::kProvenByMultipartEtag, false},
      {"part 1 alone told", unequal, MultipartEtagOfParts(content, unequal), 1, "",
       Verification::kUnproven, false},
      {"a wrong ETag, every size told", unequal, wrong, 6, "", Verification::kUnproven, true},
      {"a wrong ETag, part 1 alone told", unequal, wrong, 1, "", Verification::kUnproven, false},
      {"a wrong ETag of parts alike", alike, wrong, 6, "", Verification::kUnproven, true},
      {"a wrong ETag, a matching CRC64NVME", unequal, wrong, 6, crc,
       Verification::kProvenByCrc64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer([&](const FaultRequest& r) {
      const std::string quoted = "\"" + c.etag + "\"";
      if (r.method == "HEAD" && r.query.rfind("partNumber=", 0) == 0) {
        const size_t n = std::stoul(r.query.substr(11));
        if (n < 1 || n > static_cast<size_t>(c.told)) return FaultReply{400, {}, ""};
        size_t at = 0;
        for (size_t i = 0; i + 1 < n; ++i) at += c.parts[i];
        // Its length is the part's (a HEAD sends no body).
        return FaultReply{206, {{"ETag", quoted}, {"x-amz-mp-parts-count", "6"}},
                          content.substr(at, c.parts[n - 1])};
      }
      FaultReply reply{200, {{"ETag", quoted}}, content};
      if (!c.checksum.empty()) reply.headers.emplace_back("x-amz-checksum-crc64nvme", c.checksum);
      return reply;
    });
    const std::string path = TempPath("unequal");
    FetchResult r =
        peer.client.FetchToFile("b", S3Key{"k.tar", "", 3400, "\"" + c.etag + "\"", "", {}}, path);
    EXPECT_EQ(r.Proof, c.proof) << r.ErrorMessage;
    EXPECT_EQ(r.Failure.kind(), c.mismatch ? ErrorKind::kMismatch : ErrorKind::kOther) << r.ErrorMessage;
    EXPECT_EQ(Exists(path), !c.mismatch);
    EXPECT_EQ(r.LocalMd5, Md5Hex(content));
    if (c.mismatch) {
      EXPECT_EQ(r.ErrorMessage, Sprintf("Our md5 sum '%s' does not match the S3 md5 sum '%s'",
                                        MultipartEtagOfParts(content, c.parts), wrong));
      EXPECT_FALSE(r.Retry);
    }
    ::unlink(path.c_str());
  }
}

TEST(S3FetchFaults, BodyCutShortLeavesNoFile) {
  ScriptedPeer peer([](const FaultRequest&) {
    FaultReply reply{200, {}, std::string(5000, 'p')};
    reply.announced_length = 9000;
    return reply;
  });
  std::string path = TempPath("short");
  FetchResult r = peer.client.FetchToFile("b", S3Key{"k.tar", "", 9000, "\"x\"", "", {}}, path);
  EXPECT_EQ(r.ErrorMessage,
            "Error copying file from restoration bucket: reply body ended after 5000 of 9000 bytes");
  EXPECT_TRUE(r.Retry);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(peer.server.requests(), 1);  // the copy attempts reuse the stream

  FixityResult fixity(std::make_shared<GenericFile>());
  fixity.GenericFile->URI = "https://host/b/k.tar";
  Error err = peer.client.FetchAndCalculateSha256(&fixity, "");
  EXPECT_EQ(err.message().rfind("Error calculating SHA256 checksum from S3 data stream: ", 0), 0u)
      << err.message();
  EXPECT_TRUE(fixity.Retry);
  EXPECT_TRUE(fixity.S3FileExists);
  EXPECT_EQ(fixity.Sha256, "");
  ::unlink(path.c_str());
}

// The plain copies only copy: an ETag and a CRC64NVME that the bytes do not
// give fail FetchToFile, and not them. They take the same path all the
// same: a body cut short is continued where it stopped, and the file takes
// its name whole; without a local path the SHA-256 writes nothing.
TEST(S3FetchFaults, PlainCopiesProveNothingAndContinueACutBody) {
  std::string content(300000, 'q');
  for (size_t i = 0; i < content.size(); i += 13) content[i] = static_cast<char>(i);
  const std::string etag = "\"" + Md5Hex("other bytes") + "\"";
  ScriptedPeer peer([&](const FaultRequest& r) {
    FaultReply reply = ObjectReply(r, content, etag);
    reply.headers.emplace_back("x-amz-checksum-crc64nvme",
                               Crc64NvmeBase64(Crc64NvmeOf("other bytes")));
    if (r.method == "GET" && r.headers.count("range") == 0) {
      reply.body.resize(content.size() / 3);  // cut short
      reply.announced_length = static_cast<int64_t>(content.size());
    }
    return reply;
  });
  qrw::testing::TempDir dir;
  EXPECT_EQ(peer.client.FetchToFileWithoutChecksum("b", "k.tar", dir / "plain.tar").message(), "");
  EXPECT_TRUE(Slurp(dir / "plain.tar") == content);

  FixityResult kept(std::make_shared<GenericFile>());
  kept.GenericFile->URI = "https://host/b/k.tar";
  EXPECT_EQ(peer.client.FetchAndCalculateSha256(&kept, dir / "kept/sha.tar").message(), "");
  EXPECT_EQ(kept.Sha256, Sha256Hex(content));
  EXPECT_TRUE(Slurp(dir / "kept/sha.tar") == content);

  FixityResult digestOnly(kept.GenericFile);
  EXPECT_EQ(peer.client.FetchAndCalculateSha256(&digestOnly, "").message(), "");
  EXPECT_EQ(digestOnly.Sha256, Sha256Hex(content));
  EXPECT_TRUE(digestOnly.S3FileExists);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"kept", "sha.tar", "plain.tar"}));

  FetchResult proven = peer.client.FetchToFile(
      "b", S3Key{"k.tar", "", static_cast<int64_t>(content.size()), etag, "", {}},
      dir / "proven.tar");
  EXPECT_EQ(proven.Failure.kind(), ErrorKind::kMismatch) << proven.ErrorMessage;
  EXPECT_FALSE(Exists(dir / "proven.tar"));
}

// Goes through the checks from the outside in: no record, a record without a GenericFile, then a
// URI that gives no bucket and key.
TEST(S3FetchFaults, Sha256RecordChecksComeFirst) {
  ScriptedPeer peer([](const FaultRequest&) { return FaultReply{200, {}, "x"}; });
  EXPECT_EQ(peer.client.FetchAndCalculateSha256(nullptr, "").message(),
            "Param fixityResult cannot be nil");
  FixityResult empty;
  EXPECT_EQ(peer.client.FetchAndCalculateSha256(&empty, "").message(),
            "FixityResult.GenericFile cannot be nil");
  FixityResult invalid(std::make_shared<GenericFile>());
  invalid.GenericFile->URI = "a/b/c";
  // Set beforehand so that the false below shows the call cleared it: a bad URI stays bad however
  // often it is tried.
  invalid.Retry = true;
  Error err = peer.client.FetchAndCalculateSha256(&invalid, "");
  EXPECT_EQ(err.message(), "GenericFile URI 'a/b/c' is invalid");
  EXPECT_FALSE(invalid.Retry);
  // The peer would answer 200 to anything, so a count of zero shows that all three calls returned
  // before using the network.
  EXPECT_EQ(peer.server.requests(), 0);
}

}  // namespace
}  // namespace qrw
