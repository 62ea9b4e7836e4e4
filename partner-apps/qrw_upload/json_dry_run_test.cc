// qrw_upload --json and --dry-run: the JSON Lines against the schema and
// against the fixed text of the same files, and a dry run that sends
// nothing, against the local S3 server behind a proxy that records every
// request and against the fault server holding unfinished uploads.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/digest.h"
#include "testing/fault_server.h"
#include "testing/json_schema.h"
#include "testing/loopback_proxy.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::IsEmpty;
using nlohmann::json;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using qrw::testing::JsonLines;
using qrw::testing::SchemaProblems;

constexpr int64_t kFiveGib = 5368709120;

class UploadJsonTest : public StorageProgramTest {
 protected:
  ProgramOutput Upload(std::vector<std::string> args) { return Run(kUploadBinary, args); }

  // A sparse file of `size` bytes: the size is real, the disk use is not.
  void SparseFile(const std::string& name, int64_t size) {
    const std::string path = home_ + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
};

std::vector<std::string> Joined(std::vector<std::string> options,
                                const std::vector<std::string>& paths) {
  options.insert(options.end(), paths.begin(), paths.end());
  return options;
}

// The same files with and without --json: the fixed text moves to standard
// error unchanged, and each path's object says what its line (or its
// silence, for a file sent) says.
TEST_F(UploadJsonTest, JsonHoldsTheResultsOfTheFixedText) {
  WriteFile("bags/example.edu.one.tar", "first bag");
  WriteFile("example.edu.caf\xe9.tar", "");
  WriteFile("other/example.edu.one.tar", "same name");
  ASSERT_EQ(::mkdir((home_ + "/adir").c_str(), 0755), 0);
  const std::vector<std::string> paths = {"bags/example.edu.one.tar", "adir", "gone.tar",
                                          "example.edu.caf\xe9.tar", "other/example.edu.one.tar"};
  const ProgramOutput text = Upload(Joined({"--verbose"}, paths));
  const ProgramOutput run = Upload(Joined({"--verbose", "--json"}, paths));
  // The advice after the folder's line goes to standard error in both.
  std::string fixedText = run.err;
  ASSERT_NE(fixedText.find(text.err), std::string::npos);
  fixedText.erase(fixedText.find(text.err), text.err.size());
  EXPECT_EQ(fixedText, text.out);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(SchemaProblems("qrw_upload", run.out), IsEmpty()) << run.out;

  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  struct Case {
    const char* status;
    const char* kind;  // of the error, "" for none
    const char* content;
  };
  const Case cases[] = {{"ok", "", "first bag"},
                        {"skipped", "other", nullptr},
                        {"failed", "unreadable", nullptr},
                        {"ok", "", ""},
                        {"failed", "other", nullptr}};
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const json& item = lines[i];
    const Case& want = cases[i];
    EXPECT_EQ(item["type"], "file");
    EXPECT_EQ(item["status"], want.status);
    EXPECT_EQ(item["bucket"], receiving_);
    if (*want.kind != '\0') {
      EXPECT_EQ(item["error"]["kind"], want.kind);
      EXPECT_EQ(item["proof"], nullptr);
      EXPECT_EQ(item["etag"], nullptr);
      // The message is the text's line, without its prefix.
      const std::string prefix = item["status"] == "skipped" ? "[INFO]  " : "[ERROR] ";
      const std::string message = item["error"]["message"];
      EXPECT_THAT(text.out, ::testing::HasSubstr(prefix + message + "\n"));
      continue;
    }
    const std::string content = want.content;
    EXPECT_EQ(item["size"], content.size());
    EXPECT_EQ(item["md5"], Md5(content));
    EXPECT_EQ(item["etag"], Md5(content));
    EXPECT_EQ(item["parts"], 1);
    EXPECT_EQ(item["part_size"], content.size());
    EXPECT_EQ(item["proof"], "md5");
    EXPECT_FALSE(item.contains("action"));
  }
  EXPECT_EQ(GetObject(receiving_, "example.edu.one.tar"), "first bag");
  EXPECT_EQ(lines[0]["key"], "example.edu.one.tar");
  EXPECT_EQ(lines[0]["path"], "bags/example.edu.one.tar");
  EXPECT_EQ(lines[2]["size"], nullptr);
  // A name that is not UTF-8: readable, and its bytes in the companion.
  EXPECT_EQ(lines[3]["key"], "example.edu.caf\xef\xbf\xbd.tar");
  EXPECT_EQ(lines[3]["key_b64"], "ZXhhbXBsZS5lZHUuY2Fm6S50YXI=");
  EXPECT_EQ(lines[3]["path_b64"], "ZXhhbXBsZS5lZHUuY2Fm6S50YXI=");
  const json& summary = lines.back();
  EXPECT_EQ(summary["bucket"], receiving_);
  EXPECT_EQ(summary["dry_run"], false);
  EXPECT_EQ(summary["ok"], 2);
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_EQ(summary["skipped"], 1);
  EXPECT_EQ(summary["unproven"], 0);

  // All sent: status 0. A wrong command line: status 2, nothing on
  // standard output.
  EXPECT_EQ(Upload({"--json", "bags/example.edu.one.tar"}).status, 0);
  const ProgramOutput wrong = Upload({"--json", "--dry-run=maybe", "a.tar"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
}

// A dry run checks names, sizes and the layout, and looks for an
// unfinished upload of a large file; only GET and HEAD requests leave, and
// the bucket stays empty. A file that fails a check fails the run.
TEST_F(UploadJsonTest, DryRunSendsNothing) {
  WriteFile("example.edu.one.tar", "first");
  WriteFile("b/example.edu.one.tar", "second");
  SparseFile("five_gib.tar", kFiveGib);
  ASSERT_EQ(::mkdir((home_ + "/adir").c_str(), 0755), 0);
  qrw::testing::LoopbackProxy proxy;
  env_["http_proxy"] = proxy.url();
  const std::vector<std::string> paths = {"example.edu.one.tar", "five_gib.tar", "adir",
                                          "b/example.edu.one.tar"};

  ProgramOutput run = Upload(Joined({"--dry-run"}, paths));
  EXPECT_EQ(run.out,
            UsingDefault() + "Dry run: checking 4 files for s3 bucket " + receiving_ +
                "; nothing is sent.\n"
                "[DRY]   Would upload example.edu.one.tar (5 bytes) to " + receiving_ +
                " as example.edu.one.tar in one put\n"
                "[DRY]   Would upload five_gib.tar (5368709120 bytes) to " + receiving_ +
                " as five_gib.tar in a multipart put of 11 parts of 500000000 bytes\n"
                "[ERROR] Not uploading 'b/example.edu.one.tar': 'example.edu.one.tar' in this "
                "run has the same name example.edu.one.tar\n"
                "Dry run finished: 2 would be uploaded, 1 failed. Nothing was sent.\n");
  // s3rver cannot list unfinished uploads: the dry run says so, as a real
  // run would.
  EXPECT_THAT(run.err, ::testing::HasSubstr("[INFO]  The upload of 'five_gib.tar' starts anew: "
                                            "this service cannot list unfinished uploads ("));
  EXPECT_THAT(run.err, ::testing::HasSubstr("\n[INFO]  Skipping adir because it's a directory.\n"));
  EXPECT_EQ(run.status, 1);

  run = Upload(Joined({"--dry-run", "--json"}, paths));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(SchemaProblems("qrw_upload", run.out), IsEmpty()) << run.out;
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["action"], "put");
  EXPECT_EQ(lines[0]["size"], 5);
  EXPECT_EQ(lines[0]["md5"], nullptr);
  EXPECT_EQ(lines[0]["proof"], nullptr);
  EXPECT_EQ(lines[1]["action"], "multipart");
  EXPECT_EQ(lines[1]["parts"], 11);
  EXPECT_EQ(lines[1]["part_size"], 500000000);
  EXPECT_EQ(lines[1]["stored_parts"], 0);
  EXPECT_EQ(lines[2]["status"], "skipped");
  EXPECT_EQ(lines[3]["status"], "failed");
  EXPECT_EQ(lines[4]["dry_run"], true);

  EXPECT_EQ(Upload({"--dry-run", "example.edu.one.tar"}).status, 0);

  // --validate runs too; a file of 5 TiB goes in under 10,000 parts of
  // whole MiB, and a larger one would not be sent.
  WriteFile("example.edu.notatar.tar", "plain text, no tar");
  SparseFile("five_tib.tar", int64_t{5} << 40);
  SparseFile("too_big.tar", (int64_t{5} << 40) + 1);
  run = Upload({"--dry-run", "--json", "--validate", "example.edu.notatar.tar"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(JsonLines(run.out).at(0)["error"]["message"].get<std::string>(),
              ::testing::StartsWith("Not uploading 'example.edu.notatar.tar': it is not a valid "
                                    "Quarrow bag, for the following reasons:\n  "));
  run = Upload({"--dry-run", "--json", "five_tib.tar", "too_big.tar"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(SchemaProblems("qrw_upload", run.out), IsEmpty()) << run.out;
  const json fiveTib = JsonLines(run.out).at(0);
  const int64_t partSize = fiveTib["part_size"];
  const int64_t parts = fiveTib["parts"];
  EXPECT_EQ(partSize % (1 << 20), 0);
  EXPECT_LE(parts, 10000);
  EXPECT_GE(parts * partSize, int64_t{5} << 40);
  EXPECT_LT((parts - 1) * partSize, int64_t{5} << 40);
  EXPECT_EQ(JsonLines(run.out).at(1)["error"]["kind"], "refused");
  EXPECT_THAT(run.err, ::testing::HasSubstr("more than the 5497558138880 bytes (5 TiB) S3 keeps in "
                                            "one object, so it would not be sent\n"));

  const std::vector<std::string> requests = proxy.requests();
  EXPECT_FALSE(requests.empty()) << "the large file's unfinished uploads are looked for";
  for (const std::string& request : requests) {
    EXPECT_TRUE(request.starts_with("GET ") || request.starts_with("HEAD ")) << request;
  }
  EXPECT_THAT(ListNames(receiving_), IsEmpty());
}

// The MD5 of `size` zero bytes, the content of a part of a sparse file.
std::string ZerosMd5(int64_t size) {
  const std::string zeros(1 << 20, '\0');
  Digest md5(DigestAlgorithm::kMd5);
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(zeros.size())) {
    md5.Update(zeros.data(), static_cast<size_t>(std::min<int64_t>(left, zeros.size())));
  }
  return md5.FinishHex();
}

// An unfinished upload whose stored part holds the file's bytes would be
// continued; one whose part does not would be aborted and the file sent
// anew. The dry run says which, and neither is touched: only GETs.
TEST_F(UploadJsonTest, DryRunSaysWhichUnfinishedUploadWouldBeContinued) {
  SparseFile("five_gib.tar", kFiveGib);
  SparseFile("changed.tar", kFiveGib);
  const std::string part = "<Part><PartNumber>1</PartNumber><ETag>\"" + ZerosMd5(500000000) +
                           "\"</ETag><Size>500000000</Size></Part>";
  FaultServer fault([&](const FaultRequest& r) {
    auto upload = [](const std::string& key, const std::string& id) {
      return "<ListMultipartUploadsResult><Upload><Key>" + key + "</Key><UploadId>" + id +
             "</UploadId><Initiated>2026-12-01T10:00:00.000Z</Initiated></Upload>"
             "</ListMultipartUploadsResult>";
    };
    if (r.query == "uploads&prefix=five_gib.tar") {
      return FaultReply{200, {}, upload("five_gib.tar", "U1")};
    }
    if (r.query == "uploads&prefix=changed.tar") {
      return FaultReply{200, {}, upload("changed.tar", "U2")};
    }
    if (r.query == "uploadId=U1") {
      return FaultReply{200, {}, "<ListPartsResult>" + part + "</ListPartsResult>"};
    }
    if (r.query == "uploadId=U2") {
      return FaultReply{200, {}, "<ListPartsResult><Part><PartNumber>1</PartNumber><ETag>\"0\""
                                 "</ETag><Size>5</Size></Part></ListPartsResult>"};
    }
    return FaultReply{400, {}, ErrorXml("Unexpected", "not in this test")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  ProgramOutput run = Upload({"--dry-run", "--json", "five_gib.tar", "changed.tar"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, ::testing::HasSubstr(
                           " in a multipart put of 11 parts of 500000000 bytes, continuing the "
                           "unfinished upload that stores 1 of them\n"));
  EXPECT_THAT(run.err, ::testing::HasSubstr(
                           " in a multipart put of 11 parts of 500000000 bytes, aborting the "
                           "unfinished upload that does not hold this file's bytes ("));
  EXPECT_THAT(SchemaProblems("qrw_upload", run.out), IsEmpty()) << run.out;
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["action"], "continue");
  EXPECT_EQ(lines[0]["stored_parts"], 1);
  EXPECT_EQ(lines[1]["action"], "restart");
  EXPECT_EQ(lines[1]["stored_parts"], 0);
  EXPECT_EQ(lines[2]["ok"], 2);
  for (const FaultRequest& r : fault.log()) {
    EXPECT_EQ(r.method, "GET") << r.path << "?" << r.query;
  }
}

// A run stopped by a signal ends without a summary, so that a reader knows
// it did not finish; the file it stopped in has its item, failed as
// interrupted.
TEST_F(UploadJsonTest, InterruptedRunHasNoSummary) {
  SparseFile("five_gib.tar", kFiveGib);
  FaultServer fault([](const FaultRequest& r) {
    FaultReply reply{200, {}, ""};
    if (r.method == "GET") {
      reply.body = "<ListMultipartUploadsResult/>";
    } else if (r.query == "uploads") {
      reply.body = "<InitiateMultipartUploadResult><UploadId>U7</UploadId>"
                   "</InitiateMultipartUploadResult>";
    } else if (r.method == "PUT") {
      reply.never_answer = true;
    }
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  RunningProgram program(kUploadBinary, {"--json", "five_gib.tar"}, env_, home_);
  for (int i = 0; i < 500 && fault.requests() < 3; ++i) ::usleep(20000);
  ASSERT_GE(fault.requests(), 3);  // the listing, the start and a part on its way
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10), 128 + SIGTERM);
  const std::vector<json> lines = JsonLines(program.ReadUntil("", 5));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "failed");
  EXPECT_EQ(lines[0]["error"]["kind"], "interrupted");
}

}  // namespace
}  // namespace qrw::apps::testing
