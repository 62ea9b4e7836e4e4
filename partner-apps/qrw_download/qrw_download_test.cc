// End-to-end tests of qrw_download: the real binary against the local S3
// server, and against the fault server for what s3rver cannot show (stored
// bytes that do not match their ETag, a multipart ETag, a refused delete).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "core/storage/partialdownload.h"
#include "testing/storage_fixture.h"
#include "platform/crc64nvme.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/metered_relay.h"
#include "testing/multipart_etag.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using qrw::testing::MultipartEtagOf;

constexpr char kDeleted[] = "File was deleted from S3 restoration bucket.";

class DownloadTest : public StorageProgramTest {
 protected:
  ProgramOutput Download(const std::vector<std::string>& args) {
    return Run(kDownloadBinary, args);
  }
  std::string Downloading(int n) const {
    return Sprintf("Downloading %d files to %s\n", n, download_dir_);
  }
};

TEST_F(DownloadTest, StartUp) {
  ProgramOutput run = Download({"--checksum=MD5", "a.tar"});
  EXPECT_EQ(run.out, UsingDefault() + "checksum must be md5, sha256 or none. Default is none.\n");
  EXPECT_EQ(run.status, 1);

  run = Download({});
  EXPECT_EQ(run.out, UsingDefault() +
                         "Please specify one or more files to download. Or use qrw_download -h "
                         "for help.\n");
  EXPECT_EQ(run.status, 1);

  // Options only: an empty list. The directory is the expanded "~/downloads".
  run = Download({"--no-delete", "--checksum="});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(0) + "Finished. 0 succeeded, 0 failed\n");
  EXPECT_EQ(run.status, 0);

  run = Download({"--help", "--checksum=bogus"});
  EXPECT_THAT(run.out, StartsWith(Banner("qrw_download") +
                                  "\nqrw_download [--checksum=<md5|sha256>] [--no-delete] "
                                  "[--config=pathToConfigFile] <file1>...<fileN>\n\n"));
  ExpectUsageParagraphs(
      run.out, "qrw_download",
      {"qrw_download [--checksum=<md5|sha256>] [--no-delete] [--config=pathToConfigFile] "
       "<file1>...<fileN>",
       "Downloads Quarrow bag files ", "You may omit the --config option ",
       "The checksum option is optional.", "With the --no-delete option, ",
       "All output goes to ", "Output looks like this:\nDownloading 2 files to "});
  EXPECT_THAT(run.out, HasSubstr("\nmd5     Calculates the md5 digest\n"
                                 "sha256  Calculated the sha256 digest\n"
                                 "none    Does not calculate any digest. This is the default, and\n"
                                 "        this will be applied if you omit the -checksum flag.\n"));
  EXPECT_EQ(run.status, 0);

  // The configuration search comes before the checksum check.
  ASSERT_EQ(::unlink(config_path_.c_str()), 0);
  run = Download({"--checksum=MD5", "a.tar"});
  EXPECT_THAT(run.out, StartsWith(Banner("qrw_download") + "\nqrw_download [--checksum="));
  EXPECT_EQ(run.status, 1);
}

TEST_F(DownloadTest, EachChecksumChoice) {
  PutObject(restoration_, "a.tar", "alpha bag");
  PutObject(restoration_, "dir/b.tar", "bravo bag in a folder");
  PutObject(restoration_, "c.tar", "charlie bag");
  PutObject(restoration_, "d.tar", "delta bag");
  PutObject(restoration_, "e.tar", "echo bag");

  ProgramOutput run = Download({"--checksum=md5", "a.tar", "dir/b.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(2) + "[OK]    Downloaded a.tar with md5: " +
                         Md5("alpha bag") + " " + kDeleted + "\n" +
                         "[OK]    Downloaded dir/b.tar with md5: " + Md5("bravo bag in a folder") +
                         " " + kDeleted + "\nFinished. 2 succeeded, 0 failed\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(download_dir_ + "/a.tar"), "alpha bag");
  EXPECT_EQ(ReadFile(download_dir_ + "/dir/b.tar"), "bravo bag in a folder");

  // With --no-delete the delete message is empty: the line ends in a blank.
  run = Download({"--checksum=sha256", "--no-delete", "c.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(1) + "[OK]    Downloaded c.tar with sha256: " +
                         Sha256("charlie bag") + " \nFinished. 1 succeeded, 0 failed\n");
  EXPECT_EQ(ReadFile(download_dir_ + "/c.tar"), "charlie bag");

  run = Download({"d.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(1) + "[OK]    Downloaded d.tar. " + kDeleted +
                         "\nFinished. 1 succeeded, 0 failed\n");
  run = Download({"--no-delete", "--checksum=none", "e.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(1) +
                         "[OK]    Downloaded e.tar. \nFinished. 1 succeeded, 0 failed\n");
  EXPECT_EQ(ReadFile(download_dir_ + "/d.tar"), "delta bag");
  EXPECT_EQ(ReadFile(download_dir_ + "/e.tar"), "echo bag");

  EXPECT_THAT(ListNames(restoration_), ElementsAre("c.tar", "e.tar"));
}

TEST_F(DownloadTest, FailedNamesAreCountedAndNothingIsDeleted) {
  PutObject(restoration_, "a.tar", "alpha bag");
  PutObject(restoration_, "dir/s.tar", "slash bag");
  // A file of the user's beside the download directory, where "../" names
  // would land.
  const std::string precious = WriteFile("outside.tar", "the user's own file");

  ProgramOutput run = Download({"--checksum=md5", "missing.tar", "../outside.tar",
                                "dir/../../outside.tar", "a.tar"});
  EXPECT_EQ(run.out,
            UsingDefault() + Downloading(4) +
                "[ERROR] Failed to download missing.tar: Key 'missing.tar' not found in bucket '" +
                restoration_ + "'\n" +
                "[ERROR] Failed to download ../outside.tar: local path " + precious +
                " would leave the download directory " + download_dir_ + "\n" +
                "[ERROR] Failed to download dir/../../outside.tar: local path " + precious +
                " would leave the download directory " + download_dir_ + "\n" +
                "[OK]    Downloaded a.tar with md5: " + Md5("alpha bag") + " " + kDeleted + "\n" +
                "Finished. 1 succeeded, 3 failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(precious), "the user's own file");
  EXPECT_EQ(ReadFile(download_dir_ + "/missing.tar"), "<missing>");

  // Every choice looks the name up first: the listing's size and ETag are
  // what the bytes are held to.
  for (const char* checksum : {"none", "sha256"}) {
    run = Download({std::string("--checksum=") + checksum, "missing.tar"});
    EXPECT_THAT(run.out, HasSubstr("\n[ERROR] Failed to download missing.tar: Key 'missing.tar' "
                                   "not found in bucket '" + restoration_ + "'\n"));
    EXPECT_EQ(run.status, 1);
  }

  // A name with "/" downloads with a SHA-256 too, as with the others.
  run = Download({"--checksum=sha256", "dir/s.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(1) + "[OK]    Downloaded dir/s.tar with sha256: " +
                         Sha256("slash bag") + " " + kDeleted +
                         "\nFinished. 1 succeeded, 0 failed\n");
  EXPECT_EQ(ReadFile(download_dir_ + "/dir/s.tar"), "slash bag");
  EXPECT_THAT(ListNames(restoration_), IsEmpty());
}

// Links in the download directory never lead a download outside it: a
// folder that is a link out is refused, and a link at the file's own name is
// replaced, not written through. Files outside stay byte for byte.
TEST_F(DownloadTest, LinksInTheDownloadDirectoryAreNotWrittenThrough) {
  PutObject(restoration_, "link/file.tar", "into the link");
  PutObject(restoration_, "link/new/deeper.tar", "deeper into the link");
  PutObject(restoration_, "plain.tar", "the downloaded bag");
  const std::string keep = WriteFile("elsewhere/keep.txt", "keep me as I am");
  ASSERT_TRUE(fs::MkdirAll(download_dir_, 0755).ok());
  ASSERT_EQ(::symlink((home_ + "/elsewhere").c_str(), (download_dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(keep.c_str(), (download_dir_ + "/plain.tar").c_str()), 0);

  ProgramOutput run = Download({"link/file.tar", "link/new/deeper.tar", "plain.tar"});
  EXPECT_EQ(run.out,
            UsingDefault() + Downloading(3) + "[ERROR] Failed to download link/file.tar: local path " +
                download_dir_ + "/link/file.tar leads out of the download directory " +
                download_dir_ + " through a symbolic link\n" +
                "[ERROR] Failed to download link/new/deeper.tar: local path " + download_dir_ +
                "/link/new/deeper.tar leads out of the download directory " + download_dir_ +
                " through a symbolic link\n" + "[OK]    Downloaded plain.tar. " + kDeleted +
                "\nFinished. 1 succeeded, 2 failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(keep), "keep me as I am");
  EXPECT_EQ(ReadFile(home_ + "/elsewhere/file.tar"), "<missing>");
  EXPECT_FALSE(fs::Lstat(home_ + "/elsewhere/new").ok());
  Result<fs::FileInfo> plain = fs::Lstat(download_dir_ + "/plain.tar");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->is_regular());
  EXPECT_EQ(ReadFile(download_dir_ + "/plain.tar"), "the downloaded bag");
  EXPECT_THAT(ListNames(restoration_), ElementsAre("link/file.tar", "link/new/deeper.tar"));
}

// A peer whose stored bytes no longer match their ETag (s3rver computes its
// ETags itself, so a scripted peer plays the damaged copy).
TEST_F(DownloadTest, Md5MismatchLeavesTheObjectAndNoLocalFile) {
  const std::string bucket = restoration_;
  FaultServer fault([bucket](const FaultRequest& r) {
    if (r.method == "GET" && r.path == "/" + bucket + "/damaged.tar") {
      return FaultReply{200, {{"Content-Type", "application/x-tar"}}, "HELLO WORLD"};
    }
    if (r.method == "GET") {  // the key lookup
      return FaultReply{200,
                        {{"Content-Type", "application/xml"}},
                        ListingXml(bucket, {{"damaged.tar", 11, Md5("hello world")}})};
    }
    return FaultReply{500, {}, ErrorXml("InternalError", "unexpected request")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  ProgramOutput run = Download({"--checksum=md5", "damaged.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(1) +
                         "[ERROR] Failed to download damaged.tar: Our md5 sum '" +
                         Md5("HELLO WORLD") + "' does not match the S3 md5 sum '" +
                         Md5("hello world") + "'\nFinished. 0 succeeded, 1 failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(download_dir_ + "/damaged.tar"), "<missing>");
  for (const FaultRequest& r : fault.log()) {
    EXPECT_NE(r.method, "DELETE") << r.path;
  }
}

// A reply without a Content-Length whose connection closes after 1,000 of
// the object's 1,000,000 bytes: whatever the checksum choice, the download
// fails and the object stays in the bucket.
TEST_F(DownloadTest, BodyWithoutLengthCutShortFailsAndNothingIsDeleted) {
  const std::string bucket = restoration_;
  const std::string content(1000000, 'c');
  FaultServer fault([bucket, content](const FaultRequest& r) {
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"cut.tar", 1000000, Md5(content)}})};
    }
    if (r.method == "HEAD") {
      FaultReply head{200, {{"ETag", "\"" + Md5(content) + "\""}}, ""};
      head.announced_length = 1000000;
      return head;
    }
    if (r.method == "GET") {
      FaultReply cut{200, {}, content.substr(0, 1000)};
      cut.no_length = true;
      return cut;
    }
    return FaultReply{204, {}, ""};  // a DELETE would succeed
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  for (const std::string checksum : {"none", "sha256", "md5"}) {
    ProgramOutput run = Download({"--checksum=" + checksum, "cut.tar"});
    EXPECT_THAT(run.out, HasSubstr("[ERROR] Failed to download cut.tar: ")) << checksum;
    EXPECT_THAT(run.out, HasSubstr("\nFinished. 0 succeeded, 1 failed\n")) << checksum;
    EXPECT_EQ(run.status, 1) << checksum << run.out;
    EXPECT_EQ(ReadFile(download_dir_ + "/cut.tar"), "<missing>") << checksum;
  }
  for (const FaultRequest& r : fault.log()) {
    EXPECT_NE(r.method, "DELETE") << r.path;
  }
}

// A body cut short is continued where it stopped, with a ranged GET of the
// same version of the object; when the object changed in between, the
// download fails and the object stays.
TEST_F(DownloadTest, CutBodyIsContinuedUnlessTheObjectChanged) {
  const std::string bucket = restoration_;
  std::string content(700000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const std::string etag = "\"" + Md5(content) + "\"";
  bool changed = false;
  FaultServer fault([&](const FaultRequest& r) {
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"cut.tar", 700000, Md5(content)}})};
    }
    if (r.method == "GET") {
      bool first = r.headers.count("range") == 0;
      FaultReply reply = qrw::testing::ObjectReply(r, content, changed && !first ? "\"new\"" : etag);
      if (first) {
        reply.body.resize(250000);
        reply.announced_length = 700000;
      }
      return reply;
    }
    if (r.method == "HEAD") return qrw::testing::ObjectReply(r, content, etag);
    return FaultReply{204, {}, ""};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  ProgramOutput run = Download({"--checksum=md5", "cut.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(1) + "[OK]    Downloaded cut.tar with md5: " +
                         Md5(content) + " " + kDeleted + "\nFinished. 1 succeeded, 0 failed\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(ReadFile(download_dir_ + "/cut.tar") == content);
  std::vector<FaultRequest> gets;
  for (const FaultRequest& r : fault.log()) {
    if (r.method == "GET" && r.query.empty()) gets.push_back(r);
  }
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].headers["range"], "bytes=250000-");
  EXPECT_EQ(gets[1].headers["if-match"], etag);

  changed = true;
  const int before = fault.requests();
  run = Download({"--checksum=md5", "cut.tar"});
  EXPECT_THAT(run.out, HasSubstr("[ERROR] Failed to download cut.tar: Error copying file from "
                                 "restoration bucket: the object changed while it was being "
                                 "fetched, so the rest of it was not taken: "));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(ReadFile(download_dir_ + "/cut.tar") == content);  // the earlier copy
  std::vector<FaultRequest> log = fault.log();
  for (size_t i = before; i < log.size(); ++i) {
    EXPECT_NE(log[i].method, "DELETE");
  }
}

// With the time-outs set low, no storage program waits for ever: not on a
// peer that never answers, nor on a body that stalls after 1,000 bytes.
TEST_F(DownloadTest, ProgramsEndWhenThePeerFallsSilent) {
  const std::string bucket = restoration_;
  FaultServer silent([bucket](const FaultRequest& r) {
    if (r.method == "GET" && r.query.find("prefix=stall.tar") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"stall.tar", 1000000, Md5("x")}})};
    }
    FaultReply reply{200, {}, std::string(1000000, 's')};
    if (r.path == "/" + bucket + "/stall.tar") {
      reply.stall_after = 1000;
    } else {
      reply.never_answer = true;
    }
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = silent.endpoint();
  env_["QRW_S3_CONNECT_TIMEOUT"] = "1";
  env_["QRW_S3_READ_TIMEOUT"] = "1";
  env_["AWS_MAX_ATTEMPTS"] = "1";
  WriteFile("bag.tar", "a bag");
  const std::string timedOut =
      "stalled: fewer than 1024 bytes received or sent in the read time-out of 1 s";
  struct Case {
    const char* binary;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{kListBinary, {}}, Case{kUploadBinary, {"bag.tar"}},
                        Case{kDownloadBinary, {"--checksum=md5", "silent.tar"}},
                        Case{kDownloadBinary, {"--checksum=md5", "stall.tar"}}}) {
    auto start = std::chrono::steady_clock::now();
    ProgramOutput run = Run(c.binary, c.args);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_THAT(run.out, HasSubstr(timedOut)) << c.binary;
    EXPECT_EQ(run.status, 1) << c.binary;
    EXPECT_LT(seconds, 10.0) << c.binary;
  }
  EXPECT_EQ(ReadFile(download_dir_ + "/stall.tar"), "<missing>");
}

// Standard output on a pipe: each line is there as soon as it is written,
// not when the program ends.
TEST_F(DownloadTest, EachLineReachesAPipeAtOnce) {
  const std::string bucket = restoration_;
  FaultServer fault([bucket](const FaultRequest& r) {
    if (r.query.find("prefix=first.tar") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"first.tar", 9, Md5("first bag")}})};
    }
    FaultReply reply{200, {}, "first bag"};
    reply.never_answer = r.path != "/" + bucket + "/first.tar";
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  RunningProgram program(kDownloadBinary, {"--no-delete", "first.tar", "second.tar"}, env_, home_);
  const std::string ok = "[OK]    Downloaded first.tar. \n";
  EXPECT_THAT(program.ReadUntil(ok, 10), HasSubstr(ok));
  EXPECT_TRUE(program.Running());
}

// An interrupt during a download leaves no file at the final name, deletes
// nothing, and ends the program with 128 + the signal: for one stream,
// which leaves nothing beside it either, and for an object of 64 MiB that
// comes as ranges on several connections, all of which stop, and whose
// partial file keeps what each had written of its range (at most what the
// peer gave before it stalled) for the next run.
TEST_F(DownloadTest, InterruptLeavesNoFileAndDeletesNothing) {
  const std::string bucket = restoration_;
  for (const int64_t size : {int64_t{1000000}, int64_t{64} << 20}) {
    SCOPED_TRACE(size);
    const std::string content(static_cast<size_t>(size), 'w');
    FaultServer fault([&](const FaultRequest& r) {
      if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
        return FaultReply{200, {}, ListingXml(bucket, {{"slow.tar", size, Md5("x")}})};
      }
      FaultReply reply = qrw::testing::ObjectReply(r, content, "\"etag\"");
      reply.stall_after = 100000;
      return reply;
    });
    env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
    env_["QRW_S3_MAX_CONCURRENCY"] = "4";
    RunningProgram program(kDownloadBinary, {"--checksum=md5", "slow.tar", "other.tar"}, env_,
                           home_);
    auto partFile = [&] {
      std::vector<std::string> names;
      (void)fs::Walk(download_dir_, [&](const std::string& path, const fs::FileInfo& info) {
        if (info.is_regular()) names.push_back(filepath::Base(path));
        return Error();
      });
      return names;
    };
    auto gets = [&] {
      int n = 0;
      for (const FaultRequest& r : fault.log()) n += r.method == "GET" && r.path != "/" + bucket;
      return n;
    };
    const int wanted = size > 1000000 ? 4 : 1;  // the first GET and three ranges
    for (int i = 0; i < 500 && (partFile().empty() || gets() < wanted); ++i) ::usleep(20000);
    ASSERT_EQ(partFile().size(), 1u);
    EXPECT_THAT(partFile()[0], StartsWith(".slow.tar."));
    EXPECT_EQ(gets(), wanted);
    program.Signal(SIGINT);
    EXPECT_EQ(program.Wait(10), 128 + SIGINT);
    if (size > 1000000) {
      // What each connection had written from its range's start is kept.
      EXPECT_THAT(partFile(), ElementsAre(".slow.tar.qrw-partial", ".slow.tar.qrw-partial.json"));
      Result<PartialRecord> record =
          ReadPartialRecord(PartialRecordPath(download_dir_ + "/slow.tar"));
      ASSERT_TRUE(record.ok()) << record.error().message();
      EXPECT_GT(record->KeptBytes(), 0);
      EXPECT_LE(record->KeptBytes(), 4 * 100000);
      DiscardPartial(download_dir_ + "/slow.tar");
    }
    EXPECT_THAT(partFile(), IsEmpty());
    // other.tar went beside it: looked up (and not found), never fetched.
    for (const FaultRequest& r : fault.log()) {
      EXPECT_NE(r.method, "DELETE");
      EXPECT_EQ(r.path.find("other.tar"), std::string::npos);
    }
  }
}

// Bytes that differ from one object to the next, so that a continued file
// made of two objects' bytes cannot pass for either.
std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t v = gen();
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

// The hidden files beside the downloads, in name order.
std::vector<std::string> HiddenFiles(const std::string& dir) {
  std::vector<std::string> names;
  (void)fs::Walk(dir, [&](const std::string& path, const fs::FileInfo& info) {
    const std::string base = filepath::Base(path);
    if (info.is_regular() && base.starts_with(".")) names.push_back(base);
    return Error();
  });
  return names;
}

// A ranged download killed halfway keeps its whole prefix, the whole ranges
// beyond it and its record, and the next run fetches only the rest, with a
// file that is the object's to the byte. A kept prefix of an object that was replaced since is thrown
// away and the download starts over. Temporary files that a crash left
// under the old random names are removed, and only they.
TEST_F(DownloadTest, KilledRangedDownloadContinuesWhereItStopped) {
  const int64_t size = int64_t{160} << 20;
  const std::string path = download_dir_ + "/big.tar";
  std::string content = PseudoRandomBytes(static_cast<size_t>(size), 1);
  PutObject(restoration_, "big.tar", content);
  qrw::testing::MeteredRelay relay(server_->port());
  env_["AWS_ENDPOINT_URL_S3"] = relay.endpoint();
  env_["QRW_S3_MAX_CONCURRENCY"] = "4";
  WriteFile(download_dir_ + "/.big.tar.part-Ab12Cd", "left by a crash");
  for (const char* decoy : {".big.tar.part-Ab12C", ".big.tar.part-Ab12Cde", ".big.tar.part-Ab-2Cd",
                            ".bigger.tar.part-Ab12Cd", "big.tar.part-Ab12Cd"}) {
    WriteFile(download_dir_ + "/" + decoy, "not a leftover of big.tar");
  }
  const std::vector<std::string> decoys = {".big.tar.part-Ab-2Cd", ".big.tar.part-Ab12C",
                                           ".big.tar.part-Ab12Cde", ".bigger.tar.part-Ab12Cd"};

  // Runs the download slowly and stops it with `signo` once `share` of it
  // is recorded; its output goes to *out. The record moves forward every
  // two seconds: slowly enough that a record of half the object claims
  // nothing of its end yet.
  auto stopAt = [&](double share, int signo, std::string* out) {
    relay.SetRate(int64_t{30} << 20);
    RunningProgram program(kDownloadBinary, {"--no-delete", "--checksum=md5", "big.tar"}, env_,
                           home_);
    Result<PartialRecord> record = Error::New("no record yet");
    for (int i = 0; i < 3000; ++i) {
      record = ReadPartialRecord(PartialRecordPath(path));
      if (record.ok() && record->Written >= static_cast<int64_t>(share * size)) break;
      ::usleep(20000);
    }
    program.Signal(signo);
    *out = program.ReadUntil("", 10);
    const int status = program.Wait(10);
    if (signo != SIGKILL) {
      EXPECT_EQ(status, 128 + signo);
    }
    relay.SetRate(0);
    relay.ResetBytes();
    return record;
  };
  std::string out;
  auto downloaded = [&] {
    return UsingDefault() + Downloading(1) + "[OK]    Downloaded big.tar with md5: " +
           Md5(content) + " \nFinished. 1 succeeded, 0 failed\n";
  };

  Result<PartialRecord> record = stopAt(0.5, SIGKILL, &out);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->Bucket, restoration_);
  EXPECT_EQ(record->Key, "big.tar");
  EXPECT_EQ(record->ETag, "\"" + Md5(content) + "\"");
  EXPECT_EQ(record->Size, size);
  EXPECT_LT(record->Written, size);
  EXPECT_EQ(ReadFile(path), "<missing>");
  std::vector<std::string> hidden = decoys;
  hidden.insert(hidden.begin() + 3, {".big.tar.qrw-partial", ".big.tar.qrw-partial.json"});
  std::vector<std::string> found = HiddenFiles(download_dir_);
  // A kill in the middle of moving the record forward leaves its next copy,
  // half written; the run that follows removes it.
  std::erase(found, ".big.tar.qrw-partial.json.new");
  EXPECT_EQ(found, hidden);
  // Which ranges beyond the prefix had finished at the kill depends on the
  // connections' pace; one more, the object's own last 4 MiB, is added to
  // the record, so that kept ranges beyond the prefix are always there.
  PartialRecord kept = record.value();
  const ByteRange tail{size - (int64_t{4} << 20), int64_t{4} << 20};
  ASSERT_LT(kept.Extents.empty() ? kept.Written : kept.Extents.back().end(), tail.offset);
  {
    std::fstream partial(PartialFilePath(path), std::ios::in | std::ios::out | std::ios::binary);
    partial.seekp(tail.offset);
    partial.write(content.data() + tail.offset, tail.length);
    ASSERT_TRUE(partial.good());
  }
  kept.Extents.push_back(tail);
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(path), kept).ok());

  ProgramOutput run = Download({"--no-delete", "--checksum=md5", "big.tar"});
  EXPECT_EQ(run.out, downloaded());
  EXPECT_EQ(run.status, 0);
  EXPECT_LE(relay.bytes_to_client(), size * 6 / 10);
  // Only what the record did not claim, and a little for the replies' heads.
  EXPECT_LE(relay.bytes_to_client(), size - kept.KeptBytes() + (int64_t{1} << 20));
  EXPECT_EQ(Md5(ReadFile(path)), Md5(content));
  EXPECT_EQ(HiddenFiles(download_dir_), decoys);

  // An interrupt keeps the prefix too, and the error line says where.
  ASSERT_TRUE(stopAt(0.3, SIGINT, &out).ok());
  record = ReadPartialRecord(PartialRecordPath(path));
  ASSERT_TRUE(record.ok());
  EXPECT_THAT(out, HasSubstr(Sprintf("[ERROR] Failed to download big.tar: Error copying file from "
                                     "restoration bucket: interrupted by signal %d (%d of %d bytes "
                                     "are kept in %s; the same download run again fetches only "
                                     "the rest)\n",
                                     SIGINT, record->KeptBytes(), size, PartialFilePath(path))));
  // Replaced by an object of the same size: only the ETag tells them apart.
  content = PseudoRandomBytes(static_cast<size_t>(size), 2);
  PutObject(restoration_, "big.tar", content);
  run = Download({"--no-delete", "--checksum=md5", "big.tar"});
  EXPECT_EQ(run.out, downloaded());
  EXPECT_GE(relay.bytes_to_client(), size);
  EXPECT_EQ(Md5(ReadFile(path)), Md5(content));
  EXPECT_EQ(HiddenFiles(download_dir_), decoys);
}

// What an earlier run kept is thrown away, and the download starts over,
// when its object is gone or its record is no record of it.
TEST_F(DownloadTest, StalePartialFilesAreRemoved) {
  const std::string content = "a bag of its own";
  PutObject(restoration_, "kept.tar", content);
  const std::string etag = "\"" + Md5(content) + "\"";
  const std::string partial = download_dir_ + "/.gone.tar.qrw-partial";
  WriteFile(partial, "bytes of an object that is gone");
  WriteFile(partial + ".json", R"({"bucket": ")" + restoration_ +
                                   R"(", "key": "gone.tar", "etag": "\"x\"", "size": 9000,)"
                                   R"( "written": 31})");
  // A small object now: what was kept of a larger version goes too.
  WriteFile(download_dir_ + "/.kept.tar.qrw-partial", "an older, larger version");
  WriteFile(download_dir_ + "/.kept.tar.qrw-partial.json", "not a record");

  ProgramOutput run = Download({"--no-delete", "gone.tar", "kept.tar"});
  EXPECT_THAT(run.out, HasSubstr("[ERROR] Failed to download gone.tar: Key 'gone.tar' not found"));
  EXPECT_THAT(run.out, HasSubstr("[OK]    Downloaded kept.tar. \n"));
  EXPECT_EQ(ReadFile(download_dir_ + "/kept.tar"), content);
  EXPECT_THAT(HiddenFiles(download_dir_), IsEmpty());
}

// On a terminal, standard error shows the download's progress (name, bytes
// done of the total, percent, rate), erased before the program's line;
// standard output is as always, and a pipe gets nothing.
TEST_F(DownloadTest, ProgressOnATerminalOnly) {
  const std::string bucket = restoration_;
  const std::string content(3000000, 'p');
  FaultServer fault([&](const FaultRequest& r) {
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"slow.tar", 3000000, Md5(content)}})};
    }
    if (r.method == "DELETE") {
      return FaultReply{204, {}, ""};
    }
    FaultReply reply = qrw::testing::ObjectReply(r, content, "\"" + Md5(content) + "\"");
    if (r.headers.count("range") == 0) {
      reply.stall_after = 1500000;  // continued after the read time-out
    }
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  env_["QRW_S3_READ_TIMEOUT"] = "1";
  const std::string lines = UsingDefault() + Downloading(1) + "[OK]    Downloaded slow.tar with md5: " +
                            Md5(content) + " " + kDeleted + "\nFinished. 1 succeeded, 0 failed\n";

  ProgramOutput run = RunProgramOnTerminal(kDownloadBinary, {"--checksum=md5", "slow.tar"}, env_, home_);
  EXPECT_EQ(run.out, lines);
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, StartsWith("\rslow.tar  "));
  EXPECT_THAT(run.err, ::testing::MatchesRegex(
                           R"(.*slow\.tar  [0-9.]+ MiB / 2\.9 MiB  [0-9]+%.*)"));
  EXPECT_THAT(run.err, ::testing::EndsWith("\r\033[K"));

  env_["QRW_NO_PROGRESS"] = "1";
  run = RunProgramOnTerminal(kDownloadBinary, {"--checksum=md5", "slow.tar"}, env_, home_);
  EXPECT_EQ(run.err, "");
  env_.erase("QRW_NO_PROGRESS");
  // Names side by side would draw their lines over one another: none is shown.
  run = RunProgramOnTerminal(kDownloadBinary, {"--checksum=md5", "slow.tar", "gone.tar"}, env_,
                             home_);
  EXPECT_THAT(run.out, HasSubstr("[OK]    Downloaded slow.tar with md5: "));
  EXPECT_EQ(run.err.find("\rslow.tar"), std::string::npos) << run.err;
  run = Download({"--checksum=md5", "slow.tar"});  // standard error on a pipe
  EXPECT_EQ(run.err, "");
}

// A multipart object is checked against its ETag recomputed from its parts
// (the part size from a HEAD of part 1), and the line gives the whole file's
// MD5; a wrong ETag fails like any mismatch. Where the service gives no part
// size, the digest is empty and the object stays in the bucket. A delete
// refused after a good download leaves the download a success.
TEST_F(DownloadTest, MultipartObjectsAreVerifiedByTheirParts) {
  const std::string bucket = restoration_;
  const std::string content = "parts of a big bag";  // parts of 5, 5, 5, 3 bytes
  struct Object {
    std::string etag;
    bool parts;  // the service answers HEAD ?partNumber=1
    bool kms = false;  // encrypted with a KMS key: the ETag holds no MD5s
  };
  const std::map<std::string, Object> objects = {
      {"good.tar", {MultipartEtagOf(content, 5), true}},
      {"wrong.tar", {Md5("other") + "-4", true}},
      {"partless.tar", {MultipartEtagOf(content, 5), false}},
      {"kms.tar", {Md5("kms") + "-4", true, true}},
  };
  FaultServer fault([&](const FaultRequest& r) {
    const std::string object = "/" + bucket + "/";
    for (const auto& [name, o] : objects) {
      if (r.method == "GET" && r.path == object + name) {
        return FaultReply{200, {{"ETag", "\"" + o.etag + "\""}}, content};
      }
      if (r.method == "HEAD" && r.path == object + name && r.query.rfind("partNumber=", 0) == 0 &&
          o.parts) {
        // Its length is the part's (a HEAD sends no body).
        const size_t n = std::stoul(r.query.substr(11));
        FaultReply part{206, {{"x-amz-mp-parts-count", "4"}}, content.substr(5 * (n - 1), 5)};
        if (o.kms) part.headers.emplace_back("x-amz-server-side-encryption", "aws:kms");
        return part;
      }
      if (r.method == "GET" && r.query.find("prefix=" + name) != std::string::npos) {
        return FaultReply{200, {}, ListingXml(bucket, {{name, 18, o.etag}})};
      }
      if (r.method == "HEAD" && r.path == object + name && r.query.empty()) {
        return FaultReply{200, {{"ETag", "\"" + o.etag + "\""}}, content};
      }
      if (r.method == "DELETE" && r.path == object + name) {
        return FaultReply{204, {}, ""};
      }
    }
    if (r.method == "GET" && r.path == object + "kept.tar") {
      return FaultReply{200, {}, "kept bag"};
    }
    if (r.method == "HEAD" && r.path == object + "kept.tar") {
      return FaultReply{200, {{"ETag", "\"" + Md5("kept bag") + "\""}}, "kept bag"};
    }
    if (r.method == "GET" && r.query.find("prefix=kept.tar") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"kept.tar", 8, Md5("kept bag")}})};
    }
    return FaultReply{403, {}, ErrorXml("AccessDenied", "Access Denied")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  ProgramOutput run = Download(
      {"--checksum=md5", "good.tar", "wrong.tar", "partless.tar", "kms.tar", "kept.tar"});
  const std::string unchecked =
      " with md5: " + Md5(content) +
      " Not verified: the service gave nothing that proves this download (no MD5 "
      "ETag, no part size that gives its multipart ETag, no CRC64NVME checksum), so it was not "
      "deleted from S3 restoration bucket.\n";
  EXPECT_EQ(run.out,
            UsingDefault() + Downloading(5) + "[OK]    Downloaded good.tar with md5: " +
                Md5(content) + " " + kDeleted + "\n" +
                "[ERROR] Failed to download wrong.tar: Our md5 sum '" +
                MultipartEtagOf(content, 5) + "' does not match the S3 md5 sum '" + Md5("other") +
                "-4'\n" +
                "[OK]    Downloaded partless.tar" + unchecked +
                "[OK]    Downloaded kms.tar" + unchecked +
                "[OK]    Downloaded kept.tar with md5: " + Md5("kept bag") +
                " File could not be deleted from S3 restoration bucket after download: "
                "403 AccessDenied: Access Denied\n"
                "Finished. 4 succeeded, 1 failed\n");
  EXPECT_EQ(ReadFile(download_dir_ + "/good.tar"), content);
  EXPECT_EQ(ReadFile(download_dir_ + "/wrong.tar"), "<missing>");
  EXPECT_EQ(ReadFile(download_dir_ + "/partless.tar"), content);
  std::vector<std::string> deleted;
  for (const FaultRequest& r : fault.log()) {
    if (r.method == "DELETE") deleted.push_back(r.path);
  }
  // The names go side by side: their deletes come in any order.
  EXPECT_THAT(deleted, ::testing::UnorderedElementsAre("/" + bucket + "/good.tar",
                                                       "/" + bucket + "/kept.tar"));
}

// The prefix of a listing request's query (keys here need no decoding).
std::string ListedPrefix(const std::string& query) {
  const size_t at = query.find("prefix=") + 7;
  return query.substr(at, query.find('&', at) - at);
}

// Whatever --checksum says, a body that is not the listed object is never
// kept under the final name, and the object is never deleted after it: one
// byte changed, the rest of a cut body from another version (a peer that
// ignores If-Match while the object is replaced), and a reply that
// announces, and brings, less than the listed size.
TEST_F(DownloadTest, OnlyProvenBytesAreKeptWhateverTheChecksum) {
  const std::string bucket = restoration_;
  std::string content(600000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  std::string corrupted = content;
  corrupted[123456] ^= 0x01;
  std::string replaced = content;  // differs after the cut
  replaced[400000] ^= 0x01;
  const std::string etag = "\"" + Md5(content) + "\"";
  FaultServer fault([&](const FaultRequest& r) {
    const std::string name = filepath::Base(r.path);
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      const std::string listed = ListedPrefix(r.query);
      return FaultReply{200, {}, ListingXml(bucket, {{listed, 600000, Md5(content)}})};
    }
    if (r.method == "DELETE") return FaultReply{204, {}, ""};
    if (name == "corrupted.tar") return FaultReply{200, {{"ETag", etag}}, corrupted};
    if (name == "short.tar") return FaultReply{200, {{"ETag", etag}}, content.substr(0, 300000)};
    // version.tar: the first reply is cut short; the rest comes from a new
    // version, If-Match ignored.
    if (r.headers.count("range") == 0) {
      FaultReply first{200, {{"ETag", etag}}, content.substr(0, 250000)};
      first.announced_length = 600000;
      return first;
    }
    FaultRequest ignoring = r;
    ignoring.headers.erase("if-match");
    return qrw::testing::ObjectReply(ignoring, replaced, "\"" + Md5(replaced) + "\"");
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  for (const std::string checksum : {"none", "sha256"}) {
    for (const std::string name : {"corrupted.tar", "version.tar", "short.tar"}) {
      SCOPED_TRACE(checksum + " " + name);
      ProgramOutput run = Download({"--checksum=" + checksum, name});
      EXPECT_THAT(run.out, HasSubstr("[ERROR] Failed to download " + name + ": "));
      EXPECT_THAT(run.out, HasSubstr("\nFinished. 0 succeeded, 1 failed\n"));
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(ReadFile(download_dir_ + "/" + name), "<missing>");
    }
  }
  for (const FaultRequest& r : fault.log()) {
    EXPECT_NE(r.method, "DELETE") << r.path;
  }
}

// s3rver gives no part size for a multipart object: one uploaded with aws's
// 8 MiB parts is proven by trying the part sizes common tools use, and
// deleted, without --checksum; one of parts of 6,000,000 bytes, which no
// size tried gives, stays in the bucket, and its line says why.
TEST_F(DownloadTest, AwsStyleMultipartObjectIsProvenWithoutAPartSize) {
  std::string content((17 << 20) + 5, '\0');
  for (size_t i = 0; i < content.size(); i += 4091) content[i] = static_cast<char>(i);
  PutObject(restoration_, "aws.tar", content);
  PutObject(restoration_, "odd.tar", content);
  ASSERT_TRUE(
      server_->SetStoredEtag(restoration_, "aws.tar", MultipartEtagOf(content, 8 << 20)).ok());
  ASSERT_TRUE(
      server_->SetStoredEtag(restoration_, "odd.tar", MultipartEtagOf(content, 6000000)).ok());

  ProgramOutput run = Download({"aws.tar", "odd.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(2) + "[OK]    Downloaded aws.tar. " + kDeleted +
                         "\n[OK]    Downloaded odd.tar. Not verified: the service gave nothing "
                         "that proves this download (no MD5 ETag, no part size that gives its "
                         "multipart ETag, no CRC64NVME checksum), so it was not deleted from S3 "
                         "restoration bucket.\nFinished. 2 succeeded, 0 failed\n");
  EXPECT_TRUE(ReadFile(download_dir_ + "/aws.tar") == content);
  EXPECT_TRUE(ReadFile(download_dir_ + "/odd.tar") == content);
  EXPECT_THAT(ListNames(restoration_), ElementsAre("odd.tar"));
}

// A peer that gives a full-object CRC64NVME checksum (Amazon S3 does for new
// objects; s3rver and moto here do not): it proves a multipart object of
// unusual part sizes, which is then deleted, and one whose bytes do not
// give it fails and stays.
TEST_F(DownloadTest, Crc64ProvesAnyPartSize) {
  const std::string bucket = restoration_;
  const std::string content(300000, 'z');
  const std::string etag = Md5("unusual parts") + "-7";
  const std::map<std::string, std::string> checksums = {
      {"good.tar", Crc64NvmeBase64(Crc64NvmeOf(content))},
      {"bad.tar", Crc64NvmeBase64(Crc64NvmeOf(content) ^ 1)},
  };
  FaultServer fault([&](const FaultRequest& r) {
    const std::string name = filepath::Base(r.path);
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      const std::string listed = ListedPrefix(r.query);
      return FaultReply{200, {}, ListingXml(bucket, {{listed, 300000, etag}})};
    }
    if (r.method == "DELETE") return FaultReply{204, {}, ""};
    if (r.method == "HEAD" && !r.query.empty()) return FaultReply{400, {}, ""};  // no parts
    if (r.method == "HEAD") return FaultReply{200, {{"ETag", "\"" + etag + "\""}}, content};
    if (r.headers.count("x-amz-checksum-mode") == 0) return FaultReply{200, {}, content};
    return FaultReply{200,
                      {{"ETag", "\"" + etag + "\""},
                       {"x-amz-checksum-crc64nvme", checksums.at(name)},
                       {"x-amz-checksum-type", "FULL_OBJECT"}},
                      content};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  ProgramOutput run = Download({"good.tar", "bad.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(2) + "[OK]    Downloaded good.tar. " +
                         kDeleted + "\n[ERROR] Failed to download bad.tar: Our crc64nvme checksum '" +
                         checksums.at("good.tar") + "' does not match the S3 crc64nvme checksum '" +
                         checksums.at("bad.tar") + "'\nFinished. 1 succeeded, 1 failed\n");
  EXPECT_TRUE(ReadFile(download_dir_ + "/good.tar") == content);
  EXPECT_EQ(ReadFile(download_dir_ + "/bad.tar"), "<missing>");
  std::vector<std::string> deleted;
  for (const FaultRequest& r : fault.log()) {
    if (r.method == "DELETE") deleted.push_back(r.path);
  }
  EXPECT_THAT(deleted, ElementsAre("/" + bucket + "/good.tar"));
}

// Finds `name` on PATH; "" when it is not there.
std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string candidate = filepath::Join(dirs.substr(start, end - start), name);
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

// Objects written by qrw_upload read back byte for byte with the AWS CLI, and
// objects written by the AWS CLI download with a verified MD5.
TEST_F(DownloadTest, InteroperatesWithAwsCli) {
  const std::string aws = FindOnPath("aws");
  if (aws.empty()) {
    GTEST_SKIP() << "aws is not on PATH";
  }
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(42);
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  WriteFile("from_qrw.tar", bytes);
  WriteFile("from_aws.tar", bytes.substr(1000));
  // Restoration bucket as receiving bucket, so qrw_upload fills it.
  WriteConfig(config_path_, restoration_, restoration_, "~/downloads");

  std::map<std::string, std::string> aws_env = env_;
  aws_env.erase("AWS_ENDPOINT_URL_S3");
  for (const char* name : {"PATH", "PYENV_ROOT"}) {
    if (const char* value = getenv(name)) {
      aws_env[name] = value;
    }
  }
  aws_env["AWS_CONFIG_FILE"] = home_ + "/aws-config";
  aws_env["AWS_SHARED_CREDENTIALS_FILE"] = home_ + "/aws-credentials";
  aws_env["AWS_DEFAULT_REGION"] = "us-east-1";
  aws_env["AWS_EC2_METADATA_DISABLED"] = "true";
  auto aws_cp = [&](const std::string& from, const std::string& to) {
    return RunProgram(aws, {"--endpoint-url", server_->endpoint(), "s3", "cp", "--only-show-errors",
                            from, to},
                      aws_env, home_);
  };

  ProgramOutput run = Run(kUploadBinary, {"from_qrw.tar"});
  ASSERT_EQ(run.status, 0) << run.out;
  ProgramOutput cp = aws_cp("s3://" + restoration_ + "/from_qrw.tar", home_ + "/read_back.tar");
  ASSERT_EQ(cp.status, 0) << cp.out << cp.err;
  EXPECT_TRUE(ReadFile(home_ + "/read_back.tar") == bytes);

  cp = aws_cp(home_ + "/from_aws.tar", "s3://" + restoration_ + "/from_aws.tar");
  ASSERT_EQ(cp.status, 0) << cp.out << cp.err;
  run = Download({"--checksum=md5", "from_aws.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(1) + "[OK]    Downloaded from_aws.tar with md5: " +
                         Md5(bytes.substr(1000)) + " " + kDeleted +
                         "\nFinished. 1 succeeded, 0 failed\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(ReadFile(download_dir_ + "/from_aws.tar") == bytes.substr(1000));
  EXPECT_THAT(ListNames(restoration_), ElementsAre("from_qrw.tar"));
}

}  // namespace
}  // namespace qrw::apps::testing
