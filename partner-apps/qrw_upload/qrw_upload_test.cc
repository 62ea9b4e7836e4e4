// End-to-end tests of qrw_upload: the real binary against the local S3
// server, a refusing endpoint and the fault server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "partner-apps/common/startup.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/loopback_socket.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class UploadTest : public StorageProgramTest {
 protected:
  ProgramOutput Upload(const std::vector<std::string>& args) { return Run(kUploadBinary, args); }

  // A sparse file of `size` bytes: the size is real, the disk use is not.
  std::string SparseFile(const std::string& name, int64_t size) {
    std::string path = home_ + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
};

TEST_F(UploadTest, StartUp) {
  // Version wins over help.
  ProgramOutput run = Upload({"--help", "--version", "a.tar"});
  EXPECT_EQ(run.out, Banner("qrw_upload"));
  EXPECT_EQ(run.status, 0);

  // Help: banner, usage, config help and the profile's address.
  run = Upload({"--help"});
  EXPECT_THAT(run.out, StartsWith(Banner("qrw_upload") +
                                  "\nqrw_upload [--config=pathToConfigFile] [--verbose] "
                                  "<file1> <file2> ... <fileN>\n\n"));
  ExpectUsageParagraphs(
      run.out, "qrw_upload",
      {"qrw_upload [--config=pathToConfigFile] [--verbose] <file1> <file2> ... <fileN>",
       "Uploads Quarrow bag files to S3 ", "You may omit the --config option ",
       "Examples:\n\tqrw_upload ", "When you use a wildcard pattern, ", "All output goes to ",
       "Non-verbose output looks like this:\n[OK]    S3 returned md5 checksum ",
       "Use the --verbose option "});
  EXPECT_THAT(run.out, HasSubstr("\nFinished uploading. 2 succeeded, 0 failed.\n"));
  EXPECT_THAT(run.out, EndsWith(std::string("\n\n") + apps::kProfileReferenceLine + "\n" +
                                apps::kBagSpecUrl + "\n"));
  EXPECT_EQ(run.status, 0);

  // "-v" is not an option.
  run = Upload({"-v", "a.tar"});
  EXPECT_THAT(run.err, StartsWith("flag provided but not defined: -v\nUsage of "));
  EXPECT_THAT(run.err, HasSubstr("  -verbose=false: Verbose - print verbose messages\n"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);

  // No argument at all.
  run = Upload({});
  EXPECT_EQ(run.out, UsingDefault() +
                         "Please specify one or more files to upload. Or use qrw_upload -h for "
                         "help.\n");
  EXPECT_EQ(run.status, 1);

  // Options but no names: an empty list.
  run = Upload({"--verbose"});
  EXPECT_EQ(run.out, UsingDefault() + "Uploading 0 files to s3 bucket " + receiving_ +
                         "\n[INFO]  There are no files in the upload list.\n");
  EXPECT_EQ(run.status, 0);
  run = Upload({"--config=" + config_path_});
  EXPECT_EQ(run.out, "Uploading 0 files to s3 bucket " + receiving_ + "\n");
  EXPECT_EQ(run.status, 0);

  // A configuration file that cannot be read.
  run = Upload({"--config=/nowhere/q.conf", "a.tar"});
  EXPECT_EQ(run.out,
            "[FATAL] Cannot open config file: open /nowhere/q.conf: No such file or directory\n");
  EXPECT_EQ(run.status, 1);

  // No configuration file given or found: usage, even with names.
  ASSERT_EQ(::unlink(config_path_.c_str()), 0);
  run = Upload({"a.tar"});
  EXPECT_THAT(run.out, StartsWith(Banner("qrw_upload") + "\nqrw_upload [--config="));
  EXPECT_EQ(run.status, 1);
}

TEST_F(UploadTest, MissingSettingIsFatal) {
  WriteFile(config_path_, "ReceivingBucket = r\nDownloadDir = ~/d\n");
  ProgramOutput run = Upload({"a.tar"});
  EXPECT_EQ(run.out, UsingDefault() +
                         "[FATAL] Config file setting RestorationBucket is missing.\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(UploadTest, UploadsUnderBaseNamesAndReportsEachFailure) {
  WriteFile("bags/sub/example.edu.bag_one.tar", "first bag");
  WriteFile("example.edu.bag_two.tar", "second bag");
  ASSERT_EQ(::mkdir((home_ + "/adir").c_str(), 0755), 0);

  // After "--", a name that looks like an option is a name.
  ProgramOutput run = Upload({"--verbose", "--", "missing.tar", "adir",
                              "bags/sub/example.edu.bag_one.tar", "example.edu.bag_two.tar",
                              "--verbose"});
  const std::string url = server_->endpoint() + "/" + receiving_ + "/";
  EXPECT_EQ(run.out,
            UsingDefault() + "Uploading 5 files to s3 bucket " + receiving_ + "\n" +
                "[ERROR] Cannot read local file 'missing.tar': open missing.tar: No such file or "
                "directory\n"
                "[INFO]  Skipping adir because it's a directory.\n"
                "[INFO]  Sending example.edu.bag_one.tar to " + receiving_ +
                " in single-part put\n"
                "[INFO]  File example.edu.bag_one.tar saved to " + url +
                "example.edu.bag_one.tar\n"
                "[INFO]  Sending example.edu.bag_two.tar to " + receiving_ +
                " in single-part put\n"
                "[INFO]  File example.edu.bag_two.tar saved to " + url +
                "example.edu.bag_two.tar\n"
                "[ERROR] Cannot read local file '--verbose': open --verbose: No such file or "
                "directory\n"
                "Finished uploading. 2 succeeded, 2 failed.\n");
  EXPECT_EQ(run.err, "        Only tar files are sent. To send the bag folder adir, make its tar "
                     "first: tar -cf adir.tar -C . adir\n");
  EXPECT_EQ(run.status, 1);

  EXPECT_EQ(GetObject(receiving_, "example.edu.bag_one.tar"), "first bag");
  EXPECT_EQ(GetObject(receiving_, "example.edu.bag_two.tar"), "second bag");
  auto head = session().GetBucket(receiving_).Head("example.edu.bag_one.tar");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Header("Content-Type"), "application/x-tar");
  EXPECT_TRUE(ListNames(restoration_).empty());
}

// A second file of the same base name would replace the first one's object:
// it fails before anything of it is sent, naming both paths. A path that
// could not be opened takes no name.
TEST_F(UploadTest, LaterFilesOfTheSameNameAreRefused) {
  WriteFile("a/x.tar", "first");
  WriteFile("b/x.tar", "second");
  WriteFile("c/x.tar", "third");
  WriteFile("y.tar", "why");
  ProgramOutput run = Upload({"a/x.tar", "b/x.tar", "gone/y.tar", "y.tar", "c/x.tar"});
  EXPECT_EQ(run.out,
            UsingDefault() + "Uploading 5 files to s3 bucket " + receiving_ + "\n" +
                "[ERROR] Not uploading 'b/x.tar': 'a/x.tar' in this run has the same name x.tar\n"
                "[ERROR] Cannot read local file 'gone/y.tar': open gone/y.tar: No such file or "
                "directory\n"
                "[ERROR] Not uploading 'c/x.tar': 'a/x.tar' in this run has the same name x.tar\n"
                "Finished uploading. 2 succeeded, 3 failed.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(GetObject(receiving_, "x.tar"), "first");
  EXPECT_EQ(GetObject(receiving_, "y.tar"), "why");
}

// Only regular files are read. A FIFO would keep the run waiting for a
// writer and a device would be read as if it were a bag; both fail at once
// without being opened. A folder is skipped, and without --verbose the skip
// line goes to standard error, so that a run that sends nothing says why.
TEST_F(UploadTest, OnlyRegularFilesAreSent) {
  const std::string fifo = home_ + "/pipe.tar";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((home_ + "/adir").c_str(), 0755), 0);
  WriteFile("good.tar", "good");
  // Should the program open the FIFO after all, a late writer lets it go on
  // (to upload an empty object) instead of waiting for ever.
  std::promise<void> ran;
  std::thread unblock([&fifo, done = ran.get_future()] {
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
  });
  ProgramOutput run = Upload({"pipe.tar", "/dev/null", "adir", "good.tar"});
  ran.set_value();
  unblock.join();
  EXPECT_EQ(run.out, UsingDefault() + "Uploading 4 files to s3 bucket " + receiving_ + "\n" +
                         "[ERROR] Cannot read local file 'pipe.tar': pipe.tar is a FIFO, not a "
                         "regular file\n"
                         "[ERROR] Cannot read local file '/dev/null': /dev/null is a character "
                         "device, not a regular file\n"
                         "Finished uploading. 1 succeeded, 2 failed.\n");
  EXPECT_EQ(run.err, "[INFO]  Skipping adir because it's a directory.\n"
                     "        Only tar files are sent. To send the bag folder adir, make its tar "
                     "first: tar -cf adir.tar -C . adir\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(ListNames(receiving_), ::testing::ElementsAre("good.tar"));
}

TEST_F(UploadTest, AllGoodIsStatusZeroAndQuiet) {
  WriteFile("a.tar", "aaa");
  WriteFile("b.tar", "");
  ProgramOutput run = Upload({"--config", config_path_, "a.tar", "b.tar"});
  EXPECT_EQ(run.out, "Uploading 2 files to s3 bucket " + receiving_ +
                         "\nFinished uploading. 2 succeeded, 0 failed.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(GetObject(receiving_, "b.tar"), "");
}

TEST_F(UploadTest, PutRefusedByTheServiceFails) {
  WriteConfig(config_path_, "no-such-bucket", restoration_, "~/downloads");
  WriteFile("a.tar", "aaa");
  ProgramOutput run = Upload({"a.tar"});
  EXPECT_EQ(run.out, UsingDefault() +
                         "Uploading 1 files to s3 bucket no-such-bucket\n"
                         "[ERROR] Uploading 'a.tar' to S3: Error saving file 'a.tar' to bucket "
                         "'no-such-bucket': 404 NoSuchBucket: The specified bucket does not exist\n"
                         "Finished uploading. 0 succeeded, 1 failed.\n");
  EXPECT_EQ(run.status, 1);
}

// On a terminal, standard error shows the upload's progress (name, bytes
// sent of the total, percent), erased before the program's own line;
// standard output is as always, and a pipe gets nothing.
TEST_F(UploadTest, ProgressOnATerminalOnly) {
  const std::string content(2000000, 'u');
  WriteFile("slow.tar", content);
  qrw::testing::FaultServer fault([&](const qrw::testing::FaultRequest& r) {
    if (r.method == "PUT") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the reply comes late
    }
    return qrw::testing::FaultReply{200, {{"ETag", "\"" + Md5(content) + "\""}}, ""};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  const std::string lines = UsingDefault() + "Uploading 1 files to s3 bucket " + receiving_ +
                            "\n[INFO]  Sending slow.tar to " + receiving_ +
                            " in single-part put\n[INFO]  File slow.tar saved to " +
                            fault.endpoint() + "/" + receiving_ +
                            "/slow.tar\nFinished uploading. 1 succeeded, 0 failed.\n";

  ProgramOutput run = RunProgramOnTerminal(kUploadBinary, {"--verbose", "slow.tar"}, env_, home_);
  EXPECT_EQ(run.out, lines);
  EXPECT_THAT(run.err, StartsWith("\rslow.tar  "));
  EXPECT_THAT(run.err, MatchesRegex(R"(.*slow\.tar  1\.9 MiB / 1\.9 MiB  100%.*)"));
  EXPECT_THAT(run.err, EndsWith("\r\033[K"));

  run = Upload({"--verbose", "slow.tar"});  // standard error on a pipe
  EXPECT_EQ(run.out, lines);
  EXPECT_EQ(run.err, "");
}

// The switch to a multipart put at 5 GiB, shown with sparse files. The
// multipart start is refused by the fault server, which records what was
// asked; the single put goes to a port that refuses connections, so no
// gigabytes travel.
TEST_F(UploadTest, MultipartFromFiveGibibytes) {
  SparseFile("just_below.tar", 5368709119);
  SparseFile("five_gib.tar", 5368709120);

  env_["AWS_ENDPOINT_URL_S3"] = Sprintf("http://127.0.0.1:%d", qrw::testing::UnusedLoopbackPort());
  ProgramOutput run = Upload({"--verbose", "just_below.tar"});
  EXPECT_THAT(run.out, MatchesRegex(UsingDefault() + "Uploading 1 files to s3 bucket " +
                                    receiving_ +
                                    "\n\\[INFO\\]  Sending just_below.tar to " + receiving_ +
                                    " in single-part put\n"
                                    "\\[ERROR\\] Uploading 'just_below.tar' to S3: Error saving "
                                    "file 'just_below.tar' to bucket '" + receiving_ +
                                    "': [^\n]+\n"
                                    "Finished uploading. 0 succeeded, 1 failed.\n"));
  EXPECT_EQ(run.status, 1);

  qrw::testing::FaultServer fault([](const qrw::testing::FaultRequest&) {
    return qrw::testing::FaultReply{403, {{"Content-Type", "application/xml"}},
                                    ErrorXml("AccessDenied", "Access Denied")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  run = Upload({"--verbose", "five_gib.tar"});
  EXPECT_EQ(run.out, UsingDefault() + "Uploading 1 files to s3 bucket " + receiving_ +
                         "\n[INFO]  Sending five_gib.tar to " + receiving_ +
                         " in multi-part put because size is 5368709120\n"
                         "[ERROR] Uploading 'five_gib.tar' to S3: 403 AccessDenied: Access Denied\n"
                         "Finished uploading. 0 succeeded, 1 failed.\n");
  EXPECT_EQ(run.status, 1);
  // First the look for an unfinished upload to continue (refused too: there
  // is nothing to continue), then the start.
  std::vector<qrw::testing::FaultRequest> log = fault.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/" + receiving_);
  EXPECT_EQ(log[0].query, "uploads&prefix=five_gib.tar");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, "/" + receiving_ + "/five_gib.tar");
  EXPECT_EQ(log[1].query, "uploads");
  EXPECT_EQ(log[1].headers["content-type"], "application/x-tar");
  EXPECT_EQ(log[1].headers["x-amz-acl"], "private");
}

// An interrupt during a multipart upload keeps what it stored for the next
// run (no abort), says so, and ends the program with 128 + the signal's
// number.
TEST_F(UploadTest, InterruptKeepsTheMultipartUpload) {
  SparseFile("five_gib.tar", 5368709120);
  qrw::testing::FaultServer fault([](const qrw::testing::FaultRequest& r) {
    qrw::testing::FaultReply reply{200, {}, ""};
    if (r.method == "GET") {
      reply.body = "<ListMultipartUploadsResult/>";
    } else if (r.query == "uploads") {
      reply.body = "<InitiateMultipartUploadResult><UploadId>U7</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "PUT") {
      reply.never_answer = true;
    } else if (r.method == "DELETE") {
      reply.status = 204;
    }
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  RunningProgram program(kUploadBinary, {"five_gib.tar"}, env_, home_);
  for (int i = 0; i < 500 && fault.requests() < 2; ++i) ::usleep(20000);
  ASSERT_EQ(fault.requests(), 2);  // the listing and the start; a part is on its way
  ::usleep(200000);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10), 128 + SIGTERM);
  EXPECT_THAT(program.ReadUntil("", 5),
              HasSubstr("[ERROR] Uploading 'five_gib.tar' to S3: Multipart put failed with error "
                        "interrupted by signal 15 while uploading a part. 0 of 11 parts are "
                        "stored; running the same upload again continues it.\n"));
  for (const qrw::testing::FaultRequest& r : fault.log()) {
    EXPECT_FALSE(r.method == "POST" && r.query != "uploads") << "no completion after an interrupt";
    EXPECT_NE(r.method, "DELETE") << "the upload is kept for the next run";
  }
}

// A file that another run is uploading (it holds the file's lock) fails at
// once, saying which file; the run's other files go on, and once the
// other run has ended the file goes up.
TEST_F(UploadTest, FileAnotherRunIsUploadingFailsAtOnce) {
  WriteFile("a.tar", "aaa");
  WriteFile("b.tar", "bbb");
  const int held = ::open((home_ + "/a.tar").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ProgramOutput run = Upload({"--config", config_path_, "a.tar", "b.tar"});
  EXPECT_EQ(run.out, "Uploading 2 files to s3 bucket " + receiving_ +
                         "\n[ERROR] Uploading 'a.tar' to S3: 'a.tar' is in use by another run, "
                         "which holds a lock on it; try again once that run has ended\n"
                         "Finished uploading. 1 succeeded, 1 failed.\n");
  EXPECT_EQ(run.status, 1);
  ::close(held);  // as when that run ends, however it ends
  run = Upload({"--config", config_path_, "a.tar"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(GetObject(receiving_, "a.tar"), "aaa");
}

// A file over the 5 TiB S3 keeps in one object is refused before any
// request is made.
TEST_F(UploadTest, FileOverFiveTebibytesIsRefusedBeforeAnyRequest) {
  SparseFile("huge.tar", (int64_t{5} << 40) + 1);
  qrw::testing::FaultServer fault([](const qrw::testing::FaultRequest&) {
    return qrw::testing::FaultReply{500, {}, ""};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  ProgramOutput run = Upload({"huge.tar"});
  EXPECT_EQ(run.out, UsingDefault() + "Uploading 1 files to s3 bucket " + receiving_ +
                         "\n[ERROR] Uploading 'huge.tar' to S3: 'huge.tar' is 5497558138881 "
                         "bytes, more than the 5497558138880 bytes (5 TiB) S3 keeps in one "
                         "object, so it was not sent\n"
                         "Finished uploading. 0 succeeded, 1 failed.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(fault.requests(), 0);
}

}  // namespace
}  // namespace qrw::apps::testing
