// The storage programs against a real Ceph RADOS Gateway (testing/ceph_rgw.h),
// the S3 that many institutions run themselves, in both signing modes:
// uploads in one put and in parts, listings past one page, downloads proven
// by MD5 of objects that this system, the aws command and boto3 made (each
// with its own part size), deletes, temporary credentials from RGW's STS,
// the refusals of wrong credentials, and object names that hold every
// character that needs care in a signed request.
//
// The cluster is started once for the binary (its start takes a good part of
// a minute), which also holds every *_rgw_test.cc of the tree
// (testing/rgw_fixture.h); each test has a bucket of its own, used as the
// receiving and the restoration bucket, so that downloads fetch what was
// uploaded. Skipped, saying why, where the Ceph packages are missing or the
// cluster does not come up in time. The aws command and boto3 come from
// Debian's awscli and python3-boto3 (test packages of scripts/packages.txt);
// the cases that need them are skipped only where they are missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "platform/io.h"
#include "platform/strformat.h"
#include "testing/ceph_rgw.h"
#include "testing/program_runner.h"
#include "testing/rgw_fixture.h"
#include "testing/s3_client_fixture.h"
#include "testing/storage_fixture.h"
#include "testing/temp_dir.h"
#include "testing/testbag.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using qrw::testing::CephRgw;

constexpr int64_t kMiB = 1024 * 1024;
// The smallest file that qrw_upload sends in parts, and the MD5 of that many
// zero bytes (a sparse file reads as zeros).
constexpr int64_t kLargeSize = 5368709120;
constexpr char kLargeMd5[] = "ec4bcc8776ea04479b786e063a9ace45";

// Starts the cluster before the first test and stops it after the last.
class CephEnvironment : public ::testing::Environment {
 public:
  // The line "Ceph tests skipped: <why>" tells ctest that nothing ran.
  void SetUp() override {
    if (std::string why = CephRgw::Unavailable(); !why.empty()) {
      std::printf("Ceph tests skipped: %s\n", why.c_str());
      return;
    }
    auto rgw = CephRgw::Shared();
    if (rgw.ok()) {
      std::printf("Ceph RGW started in %lld ms\n", static_cast<long long>(rgw.value()->start_ms()));
    } else if (CephRgw::TimedOut(rgw.error())) {
      std::printf("Ceph tests skipped: %s\n", rgw.error().message().c_str());
    }
  }
  void TearDown() override { CephRgw::StopShared(); }
};
::testing::Environment* const kCephEnvironment =
    ::testing::AddGlobalTestEnvironment(new CephEnvironment);

// Names that a signer must encode exactly as the service canonicalises
// them: blanks, "+", "%", "=", "&", "~", "*", "!", "'", "(", ")", "?", "#",
// non-ASCII letters composed and decomposed (one code point, or a letter
// and a combining accent).
const std::vector<std::string> kNames = {
    "blank and+plus.tar",   "per%cent=equals&and.tar", "tilde~star*bang!.tar",
    "quote'paren(s).tar",   "what?hash#.tar",          "caf\xC3\xA9 composed.tar",
    "cafe\xCC\x81 decomposed.tar",
};
// And "/", which only another client can store (uploads take base names).
const char kSlashName[] = "dir/sub dir/caf\xC3\xA9 #1.tar";

// `size` bytes that differ from one position to the next, so that a part
// sent twice or out of order changes the digest.
std::string Pattern(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return in ? text.str() : "<missing>";
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int64_t FreeBytes(const std::string& path) {
  struct statvfs fs {};
  return ::statvfs(path.c_str(), &fs) == 0 ? static_cast<int64_t>(fs.f_bavail) * fs.f_frsize : 0;
}

// The environment of another S3 client run by the tests: this process's
// PATH and HOME (a version manager's shims need them) and no configuration
// of the user's.
std::map<std::string, std::string> ToolEnvironment(const qrw::testing::TempDir& home,
                                                   const s3::Credentials& credentials) {
  std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", credentials.access_key},
      {"AWS_SECRET_ACCESS_KEY", credentials.secret_key},
      {"AWS_DEFAULT_REGION", "us-east-1"},
      {"AWS_CONFIG_FILE", home / "no-aws-config"},
      {"AWS_SHARED_CREDENTIALS_FILE", home / "no-aws-credentials"},
      // Checksum trailers only where a request needs them: RGW 16 takes none.
      {"AWS_REQUEST_CHECKSUM_CALCULATION", "when_required"},
      {"AWS_RESPONSE_CHECKSUM_VALIDATION", "when_required"},
  };
  for (const char* name : {"PATH", "HOME", "PYENV_ROOT", "PYENV_VERSION"}) {
    if (const char* value = std::getenv(name); value != nullptr) {
      env[name] = value;
    }
  }
  return env;
}

// Why `command` cannot serve here, or "" when it runs.
std::string Missing(const std::vector<std::string>& command, const std::string& what) {
  qrw::testing::TempDir home;
  ProgramOutput run = RunProgram("/usr/bin/env", [&] {
    std::vector<std::string> args = {"env"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }(), ToolEnvironment(home, {}));
  return run.status == 0 ? "" : what + " is not available here: " + run.err;
}

std::string AwsMissing() {
  static const std::string why = Missing({"aws", "--version"}, "the aws command");
  return why;
}

std::string Boto3Missing() {
  static const std::string why = Missing({"python3", "-c", "import boto3"}, "python3 with boto3");
  return why;
}

class CephRgwTest : public qrw::testing::RgwSignatureFixture {
 protected:
  void SetUp() override;

  ProgramOutput Run(const char* binary, const std::vector<std::string>& args) {
    return RunProgram(binary, args, env_, home_.path());
  }
  // The aws command, or python3, with the S3 user's keys (or `credentials`).
  ProgramOutput RunTool(const std::vector<std::string>& args) {
    return RunTool(args, rgw_->user());
  }
  ProgramOutput RunTool(const std::vector<std::string>& args, const s3::Credentials& credentials);
  std::string Using() const {
    return "Using default config file " + home_.path() + "/.quarrow_partner.conf\n";
  }
  // The bucket's objects by name (no delimiter, so every name).
  std::map<std::string, s3::ListEntry> Objects() const;
  std::vector<std::string> Names() const;
  // RGW answers HEAD ?partNumber=1 of a multipart object for the whole
  // object, so the MD5 proof of one rests on the part size inferred from
  // its size and part count: the downloads below show that inference.
  void ExpectNoPartSize(const std::string& key, int64_t size) const;
  // Temporary credentials of a role with an s3:* policy, from RGW's STS.
  Result<s3::Credentials> AssumeRole();
  // Objects that another client made by `put` (file, key) in parts of
  // `part_size`: each is downloaded with MD5 and with SHA-256, proven and
  // deleted.
  void ExpectForeignObjectsProven(
      int64_t part_size,
      const std::function<ProgramOutput(const std::string& file, const std::string& key)>& put);

  qrw::testing::TempDir home_;
  std::string bucket_;
  std::map<std::string, std::string> env_;
};

INSTANTIATE_TEST_SUITE_P(Signatures, CephRgwTest,
                         ::testing::Values(s3::SignatureVersion::kV2, s3::SignatureVersion::kV4),
                         qrw::testing::SignatureName);

void CephRgwTest::SetUp() {
  qrw::testing::RgwSignatureFixture::SetUp();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  static int counter = 0;
  bucket_ = Sprintf("qrw-%d-%d", ::getpid(), ++counter);
  ASSERT_TRUE(rgw_->CreateBucket(bucket_).ok());
  std::ofstream(home_ / ".quarrow_partner.conf")
      << "ReceivingBucket = " << bucket_ << "\nRestorationBucket = " << bucket_
      << "\nDownloadDir = ~/downloads\n";
  env_ = {{"HOME", home_.path()},
          {"AWS_ENDPOINT_URL_S3", rgw_->endpoint()},
          {"AWS_ACCESS_KEY_ID", rgw_->user().access_key},
          {"AWS_SECRET_ACCESS_KEY", rgw_->user().secret_key},
          {"QRW_S3_SIGNATURE_VERSION", GetParam() == s3::SignatureVersion::kV2 ? "2" : "4"}};
}

ProgramOutput CephRgwTest::RunTool(const std::vector<std::string>& args,
                                   const s3::Credentials& credentials) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/env", argv, ToolEnvironment(home_, credentials), home_.path());
}

std::map<std::string, s3::ListEntry> CephRgwTest::Objects() const {
  std::map<std::string, s3::ListEntry> objects;
  auto page = rgw_->NewSession(GetParam()).GetBucket(bucket_).List("", "", "", 1000);
  EXPECT_TRUE(page.ok()) << page.error().message();
  if (page.ok()) {
    for (const s3::ListEntry& k : page->contents) objects[k.Key] = k;
  }
  return objects;
}

std::vector<std::string> CephRgwTest::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, key] : Objects()) names.push_back(name);
  return names;
}

void CephRgwTest::ExpectNoPartSize(const std::string& key, int64_t size) const {
  auto head = rgw_->NewSession(GetParam()).GetBucket(bucket_).HeadPart(key, 1);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->ContentLength(), size)
      << "RGW now gives the size of part 1: the download of " << key
      << " no longer shows the part size inferred";
}

Result<s3::Credentials> CephRgwTest::AssumeRole() {
  const std::string endpoint = "--endpoint-url=" + rgw_->endpoint();
  static bool made = false;
  if (!made) {
    ProgramOutput role = RunTool(
        {"aws", "iam", "create-role", endpoint, "--role-name=qrw-s3",
         "--assume-role-policy-document="
         R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
         R"("Principal":{"AWS":["arn:aws:iam:::user/quarrow"]},"Action":["sts:AssumeRole"]}]})"});
    if (role.status != 0) return Error::New("create-role: " + role.err);
    ProgramOutput policy = RunTool(
        {"aws", "iam", "put-role-policy", endpoint, "--role-name=qrw-s3", "--policy-name=s3",
         "--policy-document="
         R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:*"],)"
         R"("Resource":"arn:aws:s3:::*"}]})"});
    if (policy.status != 0) return Error::New("put-role-policy: " + policy.err);
    made = true;
  }
  ProgramOutput assumed = RunTool(
      {"aws", "sts", "assume-role", endpoint, "--role-arn=arn:aws:iam:::role/qrw-s3",
       "--role-session-name=qrw", "--duration-seconds=900",
       "--query=Credentials.[AccessKeyId,SecretAccessKey,SessionToken]", "--output=text"});
  s3::Credentials temporary;
  std::istringstream fields(assumed.out);
  if (assumed.status != 0 ||
      !(fields >> temporary.access_key >> temporary.secret_key >> temporary.session_token)) {
    return Error::New("assume-role: " + assumed.out + assumed.err);
  }
  return temporary;
}

// A bag small enough for one put and one of 5 GiB, which goes in parts of
// 500,000,000 bytes: both uploaded in one run, then downloaded with each
// checksum, proven and deleted. RGW gives no part size on HEAD, so the MD5
// of the large one is proven through the part size inferred from its size.
TEST_P(CephRgwTest, SmallAndLargeBagsRoundTrip) {
  if (FreeBytes(home_.path()) < kLargeSize + 1024 * kMiB) {
    GTEST_SKIP() << "less than 6 GiB free under " << home_.path()
                 << " for the download of a 5 GiB bag";
  }
  qrw::testing::WriteBagTar(home_ / "quarrow.small_bag.tar", "quarrow.small_bag",
                            qrw::testing::GoodBagFiles());
  const std::string small = ReadAll(home_ / "quarrow.small_bag.tar");
  std::ofstream(home_ / "quarrow.large_bag.tar").close();
  ASSERT_EQ(::truncate(std::string(home_ / "quarrow.large_bag.tar").c_str(), kLargeSize), 0);

  ProgramOutput up = Run(kUploadBinary, {"quarrow.small_bag.tar", "quarrow.large_bag.tar"});
  EXPECT_EQ(up.out, Using() + "Uploading 2 files to s3 bucket " + bucket_ +
                        "\nFinished uploading. 2 succeeded, 0 failed.\n")
      << up.err;
  std::map<std::string, s3::ListEntry> objects = Objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects["quarrow.small_bag.tar"].ETag, "\"" + Md5Hex(small) + "\"");
  EXPECT_EQ(objects["quarrow.large_bag.tar"].Size, kLargeSize);
  EXPECT_THAT(objects["quarrow.large_bag.tar"].ETag, EndsWith("-11\""));
  ExpectNoPartSize("quarrow.large_bag.tar", kLargeSize);
  ASSERT_EQ(::unlink(std::string(home_ / "quarrow.large_bag.tar").c_str()), 0);

  ProgramOutput down = Run(kDownloadBinary, {"--checksum=sha256", "quarrow.small_bag.tar"});
  EXPECT_EQ(down.out, Using() + "Downloading 1 files to " + home_.path() +
                          "/downloads\n[OK]    Downloaded quarrow.small_bag.tar with sha256: " +
                          Sha256Hex(small) +
                          " File was deleted from S3 restoration bucket.\nFinished. 1 succeeded, "
                          "0 failed\n");
  EXPECT_EQ(ReadAll(home_.path() + "/downloads/quarrow.small_bag.tar"), small);
  down = Run(kDownloadBinary, {"--checksum=md5", "quarrow.large_bag.tar"});
  EXPECT_EQ(down.out, Using() + "Downloading 1 files to " + home_.path() +
                          "/downloads\n[OK]    Downloaded quarrow.large_bag.tar with md5: " +
                          kLargeMd5 +
                          " File was deleted from S3 restoration bucket.\nFinished. 1 succeeded, "
                          "0 failed\n");
  EXPECT_EQ(FileSize(home_.path() + "/downloads/quarrow.large_bag.tar"), kLargeSize);
  EXPECT_THAT(Names(), IsEmpty());
}

// 1,500 keys: a limit above the service's page of 1,000 pages on until the
// limit is reached or the bucket ends, and the keys come in listing order.
TEST_P(CephRgwTest, ListsPastOnePage) {
  // Made once for both signatures, by a few connections at once: 1,500
  // puts one after another take a while.
  static const std::string many = [this] {
    const std::string name = Sprintf("qrw-%d-many", ::getpid());
    EXPECT_TRUE(rgw_->CreateBucket(name).ok());
    constexpr int kKeys = 1500, kThreads = 5;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        s3::Bucket bucket = rgw_->NewSession(s3::SignatureVersion::kV4).GetBucket(name);
        for (int i = t; i < kKeys && failures[t].empty(); i += kThreads) {
          io::StringReader body("x");
          Error err = bucket.PutReader(Sprintf("k%04d.tar", i), body, 1, "", "private", {});
          if (err.failed()) failures[t] = err.message();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    return name;
  }();
  std::ofstream(home_ / ".quarrow_partner.conf")
      << "ReceivingBucket = " << many << "\nRestorationBucket = " << bucket_
      << "\nDownloadDir = ~/downloads\n";
  for (int limit : {1200, 2000}) {
    ProgramOutput run = Run(kListBinary, {"--bucket=receiving", Sprintf("--limit=%d", limit)});
    std::istringstream lines(run.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(".tar")) names.push_back(line.substr(line.rfind(' ') + 1));
    }
    const size_t expected = limit < 1500 ? limit : 1500;
    ASSERT_EQ(names.size(), expected) << run.out.substr(0, 400);
    for (size_t i = 0; i < names.size(); i++) {
      ASSERT_EQ(names[i], Sprintf("k%04d.tar", i));
    }
  }
}

void CephRgwTest::ExpectForeignObjectsProven(
    int64_t part_size,
    const std::function<ProgramOutput(const std::string& file, const std::string& key)>& put) {
  const std::string content = Pattern(2 * part_size + 12345);  // three parts
  std::ofstream(home_ / "source", std::ios::binary) << content;
  for (const char* checksum : {"md5", "sha256"}) {
    const std::string key = std::string("quarrow.foreign_") + checksum + ".tar";
    ProgramOutput made = put(home_ / "source", key);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ASSERT_THAT(Objects()[key].ETag, EndsWith("-3\"")) << "not made in parts of " << part_size;
    ExpectNoPartSize(key, static_cast<int64_t>(content.size()));

    ProgramOutput down = Run(kDownloadBinary, {std::string("--checksum=") + checksum, key});
    EXPECT_EQ(down.out,
              Using() + "Downloading 1 files to " + home_.path() + "/downloads\n[OK]    Downloaded " +
                  key + " with " + checksum + ": " +
                  (checksum == std::string("md5") ? Md5Hex(content) : Sha256Hex(content)) +
                  " File was deleted from S3 restoration bucket.\nFinished. 1 succeeded, 0 "
                  "failed\n")
        << down.err;
    EXPECT_EQ(ReadAll(home_.path() + "/downloads/" + key), content) << key;
  }
  EXPECT_THAT(Names(), IsEmpty());
}

// The aws command sends parts of 8 MiB.
TEST_P(CephRgwTest, ObjectsOfTheAwsCommandProven) {
  if (std::string why = AwsMissing(); !why.empty()) GTEST_SKIP() << why;
  ExpectForeignObjectsProven(8 * kMiB, [&](const std::string& file, const std::string& key) {
    return RunTool({"aws", "s3", "cp", "--endpoint-url=" + rgw_->endpoint(), "--only-show-errors",
                    file, "s3://" + bucket_ + "/" + key});
  });
}

// boto3's transfer manager, set to parts of 5 MiB (the smallest S3 takes).
TEST_P(CephRgwTest, ObjectsOfBoto3Proven) {
  if (std::string why = Boto3Missing(); !why.empty()) GTEST_SKIP() << why;
  ExpectForeignObjectsProven(5 * kMiB, [&](const std::string& file, const std::string& key) {
    return RunTool({"python3", "-c",
                    "import sys, boto3\n"
                    "from boto3.s3.transfer import TransferConfig\n"
                    "from botocore.config import Config\n"
                    "s3 = boto3.client('s3', endpoint_url=sys.argv[1],\n"
                    "                  config=Config(s3={'addressing_style': 'path'}))\n"
                    "mib = 1024 * 1024\n"
                    "s3.upload_file(sys.argv[2], sys.argv[3], sys.argv[4], Config=TransferConfig(\n"
                    "    multipart_threshold=5 * mib, multipart_chunksize=5 * mib))\n",
                    rgw_->endpoint(), file, bucket_, key});
  });
}

TEST_P(CephRgwTest, DeletesNamedObjects) {
  std::ofstream(home_ / "quarrow.a.tar") << "a";
  std::ofstream(home_ / "quarrow.b.tar") << "b";
  std::ofstream(home_ / "quarrow.c.tar") << "c";
  ProgramOutput up = Run(kUploadBinary, {"quarrow.a.tar", "quarrow.b.tar", "quarrow.c.tar"});
  ASSERT_THAT(up.out, HasSubstr("Finished uploading. 3 succeeded, 0 failed.\n"));
  ProgramOutput run = Run(kDeleteBinary, {"quarrow.a.tar", "quarrow.c.tar"});
  EXPECT_EQ(run.out, Using() +
                         "[OK]    Deleted quarrow.a.tar\n[OK]    Deleted quarrow.c.tar\n"
                         "Finished. 2 succeeded, 0 failed\n");
  EXPECT_THAT(Names(), ElementsAre("quarrow.b.tar"));
}

// A carriage return in a name is listed, downloaded and deleted as itself
// (the listing asks for encoded names), and the delete after a download
// keeps an object replaced since (the HEAD just before holds, whether or
// not RGW honours If-Match on a DELETE).
TEST_P(CephRgwTest, EncodedNamesAndTheConditionalDelete) {
  s3::Bucket bucket = rgw_->NewSession(GetParam()).GetBucket(bucket_);
  auto put = [&](const std::string& name, const std::string& content) {
    io::StringReader body(content);
    return bucket.PutReader(name, body, static_cast<int64_t>(content.size()), "", "private", {});
  };
  ASSERT_TRUE(put("quarrow.cr\rname.tar", "bag with a carriage return").ok());
  ASSERT_TRUE(put("quarrow.kept.tar", "first").ok());
  ProgramOutput run = Run(kListBinary, {});
  EXPECT_THAT(run.out, HasSubstr("  quarrow.cr\\rname.tar\n"));
  run = Run(kDownloadBinary, {"quarrow.cr\rname.tar"});
  EXPECT_THAT(run.out, HasSubstr("[OK]    Downloaded quarrow.cr\\rname.tar. File was deleted from "
                                 "S3 restoration bucket.\n"));
  EXPECT_EQ(ReadAll(home_.path() + "/downloads/quarrow.cr\rname.tar"),
            "bag with a carriage return");

  const std::string first = "\"" + Md5Hex("first") + "\"";
  ASSERT_TRUE(put("quarrow.kept.tar", "second").ok());
  qrw::testing::ScopedEnv env(
      {{"AWS_ENDPOINT_URL_S3", rgw_->endpoint()},
       {"QRW_S3_SIGNATURE_VERSION", GetParam() == s3::SignatureVersion::kV2 ? "2" : "4"}});
  S3Client client = S3Client::NewS3ClientExplicitAuth("us-east-1", rgw_->user().access_key,
                                                      rgw_->user().secret_key)
                        .value();
  Error kept = client.DeleteIfUnchanged(bucket_, "quarrow.kept.tar", first, 5);
  EXPECT_EQ(kept.kind(), ErrorKind::kMismatch) << kept.message();
  EXPECT_THAT(Names(), ElementsAre("quarrow.kept.tar"));
  // This RGW ignores If-Match on a DELETE: a stale ETag deletes all the same.
  EXPECT_TRUE(bucket.DelIfMatch("quarrow.kept.tar", first).ok())
      << "RGW now honours If-Match on a DELETE: the manual page can say so";
  EXPECT_THAT(Names(), IsEmpty());
}

// RGW refuses a wrong secret, an unknown key and a wrong session token
// alike, with the code AccessDenied and an empty message, in both signing
// modes: the error line must name the code, not only the status line.
TEST_P(CephRgwTest, RefusalsNameTheS3Code) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
  };
  std::vector<Case> cases = {
      {"wrong secret", {{"AWS_SECRET_ACCESS_KEY", rgw_->user().secret_key + "x"}}},
      {"unknown key", {{"AWS_ACCESS_KEY_ID", "QRWUNKNOWNKEY0000000"}}},
  };
  if (AwsMissing().empty()) {
    auto temporary = AssumeRole();
    ASSERT_TRUE(temporary.ok()) << temporary.error().message();
    cases.push_back({"wrong token",
                     {{"AWS_ACCESS_KEY_ID", temporary->access_key},
                      {"AWS_SECRET_ACCESS_KEY", temporary->secret_key},
                      {"AWS_SESSION_TOKEN", temporary->session_token.substr(1)}}});
  } else {
    std::printf("No case of a wrong session token: %s\n", AwsMissing().c_str());
  }
  const std::string head = Using() + "Listing up to 100 items from bucket " + bucket_ + "\n";
  for (const Case& c : cases) {
    std::map<std::string, std::string> saved = env_;
    for (const auto& [name, value] : c.env) env_[name] = value;
    ProgramOutput run = Run(kListBinary, {});
    EXPECT_THAT(run.out, ::testing::StartsWith(head + "Error: ")) << c.what;
    EXPECT_THAT(run.out.substr(std::min(run.out.size(), head.size())), HasSubstr("AccessDenied"))
        << c.what;
    env_ = saved;
  }
}

// Temporary credentials from RGW's STS: the token goes with every request,
// signed, and shows nowhere in the programs' output.
TEST_P(CephRgwTest, TemporaryCredentials) {
  if (std::string why = AwsMissing(); !why.empty()) GTEST_SKIP() << why;
  auto temporary = AssumeRole();
  ASSERT_TRUE(temporary.ok()) << temporary.error().message();
  env_["AWS_ACCESS_KEY_ID"] = temporary->access_key;
  env_["AWS_SECRET_ACCESS_KEY"] = temporary->secret_key;
  env_["AWS_SESSION_TOKEN"] = temporary->session_token;
  std::ofstream(home_ / "quarrow.t.tar") << "temporary";
  ProgramOutput up = Run(kUploadBinary, {"quarrow.t.tar"});
  EXPECT_THAT(up.out, HasSubstr("Finished uploading. 1 succeeded, 0 failed.\n"));
  ProgramOutput list = Run(kListBinary, {"--bucket=receiving"});
  EXPECT_THAT(list.out, HasSubstr("  " + Md5Hex("temporary") + "  9                 quarrow.t.tar\n"));
  ProgramOutput down = Run(kDownloadBinary, {"--checksum=md5", "quarrow.t.tar"});
  EXPECT_THAT(down.out, HasSubstr("[OK]    Downloaded quarrow.t.tar with md5: " +
                                  Md5Hex("temporary") +
                                  " File was deleted from S3 restoration bucket.\n"));
  EXPECT_THAT(Names(), IsEmpty());
  for (const ProgramOutput& run : {up, list, down}) {
    EXPECT_EQ(run.out.find(temporary->session_token), std::string::npos);
    EXPECT_EQ(run.err.find(temporary->session_token), std::string::npos);
    EXPECT_EQ(run.out.find(temporary->secret_key), std::string::npos);
  }
}

// Upload, list, download with a verified MD5 and the delete after it, and
// the delete program, for every hard name.
TEST_P(CephRgwTest, StorageProgramsWithHardNames) {
  std::vector<std::string> files;
  for (const std::string& name : kNames) {
    std::ofstream(home_ / name) << "bag " << name;
    files.push_back(name);
  }
  ProgramOutput run = Run(kUploadBinary, files);
  EXPECT_EQ(run.out, Using() + Sprintf("Uploading %d files to s3 bucket %s\n", kNames.size(), bucket_) +
                         Sprintf("Finished uploading. %d succeeded, 0 failed.\n", kNames.size()));
  {
    const std::string content = std::string("bag ") + kSlashName;
    io::StringReader body(content);
    ASSERT_TRUE(rgw_->NewSession(GetParam()).GetBucket(bucket_).PutReader(
        kSlashName, body, static_cast<int64_t>(content.size()), "", "private", {}).ok());
  }

  run = Run(kListBinary, {"--bucket=receiving"});
  for (const std::string& name : kNames) {
    EXPECT_THAT(run.out, HasSubstr("  " + Md5Hex("bag " + name) + "  " +
                                   Sprintf("%-16d", 4 + name.size()) + "  " + name + "\n"));
  }
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("sub dir")));  // rolled up under "dir/"

  std::vector<std::string> downloads(kNames.begin(), kNames.begin() + 4);
  downloads.push_back(kSlashName);
  run = Run(kDownloadBinary, [&] {
    std::vector<std::string> args = {"--checksum=md5"};
    args.insert(args.end(), downloads.begin(), downloads.end());
    return args;
  }());
  std::string expected = Using() + Sprintf("Downloading %d files to %s/downloads\n",
                                           downloads.size(), home_.path());
  for (const std::string& name : downloads) {
    expected += "[OK]    Downloaded " + name + " with md5: " + Md5Hex("bag " + name) +
                " File was deleted from S3 restoration bucket.\n";
    EXPECT_EQ(ReadAll(home_.path() + "/downloads/" + name),
              "bag " + name);
  }
  expected += Sprintf("Finished. %d succeeded, 0 failed\n", downloads.size());
  EXPECT_EQ(run.out, expected);

  std::vector<std::string> rest(kNames.begin() + 4, kNames.end());
  run = Run(kDeleteBinary, rest);
  expected = Using();
  for (const std::string& name : rest) expected += "[OK]    Deleted " + name + "\n";
  EXPECT_EQ(run.out, expected + Sprintf("Finished. %d succeeded, 0 failed\n", rest.size()));
  EXPECT_THAT(Names(), IsEmpty());
}

}  // namespace
}  // namespace qrw::apps::testing
