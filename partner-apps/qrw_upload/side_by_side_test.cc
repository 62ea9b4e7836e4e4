// qrw_upload with several files: they go side by side within one budget of
// QRW_S3_MAX_CONCURRENCY connections, shared with the parts of a multipart
// upload, under one bandwidth cap, while the report and the JSON items keep
// the order of the paths.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/json_schema.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using nlohmann::json;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

class SideBySideTest : public StorageProgramTest {
 protected:
  ProgramOutput Upload(const std::vector<std::string>& args) { return Run(kUploadBinary, args); }
};

// A large file first, small ones after it (done long before it), a base
// name given twice, a missing file and a folder: the lines come in the
// order of the paths, as one file after another gives them, and so do the
// JSON items.
TEST_F(SideBySideTest, LinesAndItemsKeepTheOrderOfThePaths) {
  const std::string big(24 << 20, 'b');
  WriteFile("big/example.edu.big.tar", big);
  WriteFile("a/x.tar", "first");
  WriteFile("b/x.tar", "second");
  WriteFile("y.tar", "why");
  ASSERT_EQ(::mkdir((home_ + "/adir").c_str(), 0755), 0);
  const std::vector<std::string> paths = {"big/example.edu.big.tar", "a/x.tar", "b/x.tar",
                                          "gone.tar", "adir", "y.tar"};
  std::vector<std::string> args = {"--verbose"};
  args.insert(args.end(), paths.begin(), paths.end());

  const ProgramOutput run = Upload(args);
  const std::string url = server_->endpoint() + "/" + receiving_ + "/";
  auto sent = [&](const std::string& key) {
    return "[INFO]  Sending " + key + " to " + receiving_ + " in single-part put\n[INFO]  File " +
           key + " saved to " + url + key + "\n";
  };
  EXPECT_EQ(run.out, UsingDefault() + "Uploading 6 files to s3 bucket " + receiving_ + "\n" +
                         sent("example.edu.big.tar") + sent("x.tar") +
                         "[ERROR] Not uploading 'b/x.tar': 'a/x.tar' in this run has the same "
                         "name x.tar\n"
                         "[ERROR] Cannot read local file 'gone.tar': open gone.tar: No such file "
                         "or directory\n"
                         "[INFO]  Skipping adir because it's a directory.\n" +
                         sent("y.tar") + "Finished uploading. 3 succeeded, 2 failed.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(GetObject(receiving_, "example.edu.big.tar") == big);
  EXPECT_EQ(GetObject(receiving_, "x.tar"), "first");

  args[0] = "--json";
  const std::vector<json> lines = qrw::testing::JsonLines(Upload(args).out);
  ASSERT_EQ(lines.size(), paths.size() + 1);
  const char* const statuses[] = {"ok", "ok", "failed", "failed", "skipped", "ok"};
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(lines[i]["path"], paths[i]);
    EXPECT_EQ(lines[i]["status"], statuses[i]) << paths[i];
  }
  EXPECT_EQ(lines.back()["ok"], 3);
}

// The files' connections and a multipart upload's parts share the budget
// (3 here): a stalled small file and a finished one hold the first slots,
// the large file goes on its own connection without waiting for more, and
// the slot the finished file gives back goes to a second part; never a
// fourth request at once. The finished file's lines wait for the stalled
// one before it. An interrupt then stops the files under way (the large one
// keeping its parts), and the report ends in order, with the summary of
// what was done.
TEST_F(SideBySideTest, FilesAndPartsShareOneBudgetAndAnInterruptEndsInOrder) {
  WriteFile("s1.tar", "one");
  WriteFile("s2.tar", "two");
  const std::string big = home_ + "/five_gib.tar";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 5368709120), 0);
  ::close(fd);
  FaultServer fault([](const FaultRequest& r) {
    FaultReply reply{200, {}, ""};
    if (r.method == "GET") {
      reply.body = "<ListMultipartUploadsResult/>";
    } else if (r.query == "uploads") {
      reply.body = "<InitiateMultipartUploadResult><UploadId>U7</UploadId>"
                   "</InitiateMultipartUploadResult>";
    } else if (r.method == "PUT" && r.path.ends_with("/s1.tar")) {
      reply.headers = {{"ETag", "\"" + Md5(r.body) + "\""}};
    } else if (r.method == "PUT") {
      reply.never_answer = true;  // s2.tar and every part
    }
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  env_["QRW_S3_MAX_CONCURRENCY"] = "3";
  auto puts = [&fault](bool parts) {
    int n = 0;
    for (const FaultRequest& r : fault.log()) {
      n += r.method == "PUT" && r.query.starts_with("partNumber=") == parts;
    }
    return n;
  };
  RunningProgram program(kUploadBinary, {"--verbose", "s2.tar", "s1.tar", "five_gib.tar"}, env_,
                         home_);
  for (int i = 0; i < 1000 && (puts(true) < 2 || puts(false) < 2); ++i) ::usleep(20000);
  EXPECT_EQ(puts(false), 2);
  EXPECT_EQ(puts(true), 2);
  const std::string held = program.ReadUntil("s1.tar", 0.5);
  EXPECT_EQ(held, UsingDefault() + "Uploading 3 files to s3 bucket " + receiving_ + "\n");
  EXPECT_EQ(puts(true), 2) << "a part beyond the budget";

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(20), 128 + SIGTERM);
  // Everything the program wrote, in the order of the paths.
  EXPECT_EQ(program.ReadUntil("", 5),
            UsingDefault() + "Uploading 3 files to s3 bucket " + receiving_ + "\n" +
                "[INFO]  Sending s2.tar to " + receiving_ + " in single-part put\n"
                "[ERROR] Uploading 's2.tar' to S3: Error saving file 's2.tar' to bucket '" +
                receiving_ + "': interrupted by signal 15\n"
                "[INFO]  Sending s1.tar to " + receiving_ + " in single-part put\n"
                "[INFO]  File s1.tar saved to " + fault.endpoint() + "/" + receiving_ +
                "/s1.tar\n"
                "[INFO]  Sending five_gib.tar to " + receiving_ +
                " in multi-part put because size is 5368709120\n"
                "[ERROR] Uploading 'five_gib.tar' to S3: Multipart put failed with error "
                "interrupted by signal 15 while uploading a part. 0 of 11 parts are stored; "
                "running the same upload again continues it.\n"
                "Finished uploading. 1 succeeded, 2 failed.\n");
  for (const FaultRequest& r : fault.log()) {
    EXPECT_NE(r.method, "DELETE") << "the upload is kept for the next run";
  }
}

// On a terminal, files side by side show one progress line, of the file
// the report waits for, erased before that file's lines; no file's own
// line draws over it.
TEST_F(SideBySideTest, OneProgressLineForTheFileAwaited) {
  const std::string content(2000000, 'u');
  WriteFile("slow.tar", content);
  WriteFile("quick.tar", "q");
  // Both replies come late, so that a line of each file's own would show.
  FaultServer fault([slow = Md5(content)](const FaultRequest& r) {
    if (!r.path.ends_with("/slow.tar")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      return FaultReply{200, {{"ETag", "\"" + Md5(r.body) + "\""}}, ""};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return FaultReply{200, {{"ETag", "\"" + slow + "\""}}, ""};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  ProgramOutput run =
      RunProgramOnTerminal(kUploadBinary, {"slow.tar", "quick.tar"}, env_, home_);
  EXPECT_EQ(run.out, UsingDefault() + "Uploading 2 files to s3 bucket " + receiving_ +
                         "\nFinished uploading. 2 succeeded, 0 failed.\n");
  // Drawings of slow.tar's line, each ending in a clear to the end of the
  // line, and one erasure at the end. Once slow.tar is reported, quick.tar
  // is the file awaited: when its reply is late (a busy machine), its line
  // follows, never drawn over slow.tar's.
  EXPECT_THAT(run.err, ::testing::StartsWith("\rslow.tar  "));
  EXPECT_THAT(run.err, ::testing::EndsWith("\r\033[K"));
  bool awaitingQuick = false;
  size_t from = 0;
  while (from < run.err.size()) {
    const size_t next = run.err.find('\r', from + 1);
    const std::string piece = run.err.substr(from, next - from);
    awaitingQuick = awaitingQuick || piece.starts_with("\rquick.tar  ");
    const std::string awaited = awaitingQuick ? "\rquick.tar  " : "\rslow.tar  ";
    EXPECT_TRUE(piece == "\r\033[K" ||
                (piece.starts_with(awaited) && piece.ends_with("\033[K")))
        << piece;
    from = next;
  }
}

// The bandwidth cap is the whole run's: three files of 1 MiB side by side
// under a cap of 1 MiB a second take three seconds, not one.
TEST_F(SideBySideTest, TheBandwidthCapCoversTheWholeRun) {
  const std::string content(1 << 20, 'c');
  for (const char* name : {"c1.tar", "c2.tar", "c3.tar"}) WriteFile(name, content);
  env_["QRW_S3_MAX_BANDWIDTH"] = "1M";
  const auto start = std::chrono::steady_clock::now();
  const ProgramOutput run = Upload({"c1.tar", "c2.tar", "c3.tar"});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0) << run.out;
  // Less the burst of an eighth of a second the cap allows.
  EXPECT_GE(took.count(), 3.0 - 0.125 - 0.05);
  EXPECT_EQ(GetObject(receiving_, "c3.tar"), content);
}

}  // namespace
}  // namespace qrw::apps::testing
