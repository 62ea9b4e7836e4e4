// End-to-end tests of qrw_delete: the real binary against the local S3
// server, and against the fault server for a delete the service refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/printable.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/json_schema.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

class DeleteTest : public StorageProgramTest {
 protected:
  ProgramOutput Delete(const std::vector<std::string>& args) { return Run(kDeleteBinary, args); }
};

TEST_F(DeleteTest, StartUp) {
  ProgramOutput run = Delete({});
  EXPECT_EQ(run.out, UsingDefault() +
                         "Please specify one or more files to delete.\n"
                         "Hint: Use qrw_list to see what's in your restoration bucket.\n"
                         "Or use qrw_delete -h for help.\n");
  EXPECT_EQ(run.status, 1);

  run = Delete({"--config=" + config_path_});
  EXPECT_EQ(run.out, "Finished. 0 succeeded, 0 failed\n");
  EXPECT_EQ(run.status, 0);

  run = Delete({"--help"});
  ExpectUsageParagraphs(run.out, "qrw_delete",
                        {"qrw_delete [--config=pathToConfigFile] <file1>...<fileN>",
                         "Deletes Quarrow bag files from your S3 restoration bucket.",
                         "You may omit the --config option "});
  EXPECT_THAT(run.out, StartsWith(Banner("qrw_delete") +
                                  "\nqrw_delete [--config=pathToConfigFile] <file1>...<fileN>\n\n"
                                  "Deletes Quarrow bag files from your S3 restoration bucket.\n\n"));
  EXPECT_EQ(run.status, 0);

  run = Delete({"-h"});
  EXPECT_THAT(run.err, StartsWith("Usage of " + std::string(kDeleteBinary) + ":\n"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);
}

// A name is asked for before it is deleted: one that is not in the bucket
// (never there, or deleted just before) fails instead of looking done.
// Names are shown with their control bytes escaped.
TEST_F(DeleteTest, DeletesFromTheRestorationBucketOnly) {
  PutObject(restoration_, "a.tar", "a");
  PutObject(restoration_, "dir/b.tar", "b");
  PutObject(restoration_, "c.tar", "c");
  PutObject(restoration_, "two\nlines.tar", "2");
  PutObject(receiving_, "a.tar", "a");
  PutObject(receiving_, "typo.tar", "t");

  ProgramOutput run = Delete({"a.tar", "dir/b.tar", "a.tar", "typo.tar", "two\nlines.tar"});
  const std::string missing = "[ERROR] File could not be deleted from S3 restoration bucket: ";
  EXPECT_EQ(run.out, UsingDefault() +
                         "[OK]    Deleted a.tar\n"
                         "[OK]    Deleted dir/b.tar\n" +
                         missing + "a.tar is not in bucket " + restoration_ + "\n" + missing +
                         "typo.tar is not in bucket " + restoration_ + "\n" +
                         "[OK]    Deleted two\\nlines.tar\n"
                         "Finished. 3 succeeded, 2 failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(ListNames(restoration_), ElementsAre("c.tar"));
  EXPECT_THAT(ListNames(receiving_), ElementsAre("a.tar", "typo.tar"));
}

// One name at a time (QRW_S3_MAX_CONCURRENCY=1) and several at once print
// the same lines; one at a time, each look-up comes just before its delete
// and one connection serves the run.
TEST_F(DeleteTest, RefusalsOfTheLookUpAndOfTheDelete) {
  const std::string bucket = restoration_;
  FaultServer fault([bucket](const FaultRequest& r) {
    if (r.method == "HEAD" && r.path == "/" + bucket + "/hidden.tar") {
      return FaultReply{403, {}, ""};
    }
    if (r.method == "HEAD" && r.path == "/" + bucket + "/gone-before.tar") {
      return FaultReply{404, {}, ""};
    }
    if (r.method == "HEAD" || (r.method == "DELETE" && r.path == "/" + bucket + "/gone.tar")) {
      return FaultReply{r.method == "HEAD" ? 200 : 204, {}, ""};
    }
    return FaultReply{403, {{"Content-Type", "application/xml"}},
                      ErrorXml("AccessDenied", "Access Denied")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  const std::vector<std::string> names = {"gone.tar", "locked.tar", "hidden.tar",
                                          "gone-before.tar", "locked.tar"};

  env_["QRW_S3_MAX_CONCURRENCY"] = "1";
  ProgramOutput one = Delete(names);
  const std::string failed = "[ERROR] File could not be deleted from S3 restoration bucket: ";
  EXPECT_THAT(one.out, StartsWith(UsingDefault() + "[OK]    Deleted gone.tar\n" + failed +
                                  "403 AccessDenied: Access Denied\n" + failed));
  EXPECT_THAT(one.out, EndsWith("\n" + failed + "gone-before.tar is not in bucket " + bucket +
                                "\n" + failed + "403 AccessDenied: Access Denied\n" +
                                "Finished. 1 succeeded, 4 failed\n"));
  EXPECT_EQ(one.status, 1);
  // No delete follows a refused look-up.
  std::vector<std::string> asked;
  for (const FaultRequest& r : fault.log()) asked.push_back(r.method + " " + r.path);
  const std::string at = "/" + bucket + "/";
  EXPECT_THAT(asked, ElementsAre("HEAD " + at + "gone.tar", "DELETE " + at + "gone.tar",
                                 "HEAD " + at + "locked.tar", "DELETE " + at + "locked.tar",
                                 "HEAD " + at + "hidden.tar", "HEAD " + at + "gone-before.tar",
                                 "HEAD " + at + "locked.tar", "DELETE " + at + "locked.tar"));
  EXPECT_EQ(fault.connections(), 1);

  env_["QRW_S3_MAX_CONCURRENCY"] = "4";
  ProgramOutput together = Delete(names);
  EXPECT_EQ(together.out, one.out);
  EXPECT_EQ(together.status, one.status);
  EXPECT_EQ(fault.requests(), 2 * static_cast<int>(asked.size()));
}

// The delete is of the version the look-up saw: its DELETE carries the
// look-up's ETag as If-Match, and a version stored in between (the
// service's 412) is kept and reported.
TEST_F(DeleteTest, AVersionStoredAfterTheLookUpIsKept) {
  const std::string etag = "\"0123456789abcdef0123456789abcdef\"";
  FaultServer fault([etag](const FaultRequest& r) {
    if (r.method == "HEAD") return FaultReply{200, {{"ETag", etag}}, ""};
    const bool replaced = r.path.ends_with("/replaced.tar");
    return FaultReply{replaced ? 412 : 204, {{"Content-Type", "application/xml"}},
                      replaced ? ErrorXml("PreconditionFailed", "At least one of the "
                                          "preconditions you specified did not hold") : ""};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  ProgramOutput run = Delete({"kept.tar", "replaced.tar"});
  EXPECT_EQ(run.out, UsingDefault() +
                         "[OK]    Deleted kept.tar\n"
                         "[ERROR] File could not be deleted from S3 restoration bucket: "
                         "replaced.tar was replaced in bucket " + restoration_ +
                         " after it was looked up, and is kept (412 PreconditionFailed: At "
                         "least one of the preconditions you specified did not hold)\n"
                         "Finished. 1 succeeded, 1 failed\n");
  EXPECT_EQ(run.status, 1);
  for (const FaultRequest& r : fault.log()) {
    if (r.method == "DELETE") {
      EXPECT_EQ(r.headers.at("if-match"), etag) << r.path;
    }
  }
}

// A run against a real service prints, several names at once, exactly what
// it prints one at a time: found, missing and repeated names, names with a
// "/" and a control byte, in the order given; a repeated name is deleted
// once and then found missing.
TEST_F(DeleteTest, ConcurrentRunPrintsAsOneAtATime) {
  std::vector<std::string> names;
  auto fill = [&] {
    for (int i = 0; i < 24; ++i) {
      PutObject(restoration_, Sprintf("bag-%02d.tar", i), std::string(static_cast<size_t>(i), 'x'));
    }
    PutObject(restoration_, "dir/b.tar", "b");
    PutObject(restoration_, "two\nlines.tar", "2");
    PutObject(restoration_, "kept.tar", "k");
  };
  for (int i = 0; i < 24; ++i) {
    names.push_back(Sprintf("bag-%02d.tar", i));
    if (i % 5 == 0) names.push_back(Sprintf("missing-%02d.tar", i));
    if (i % 7 == 3) names.push_back(Sprintf("bag-%02d.tar", i));  // again, right after
  }
  names.insert(names.begin() + 3, "bag-20.tar");  // long before its second time
  names.push_back("dir/b.tar");
  names.push_back("two\nlines.tar");

  std::map<std::string, ProgramOutput> runs;
  for (const char* concurrency : {"1", "8"}) {
    fill();
    env_["QRW_S3_MAX_CONCURRENCY"] = concurrency;
    runs[concurrency] = Delete(names);
    EXPECT_THAT(ListNames(restoration_), ElementsAre("kept.tar")) << concurrency;
  }
  EXPECT_EQ(runs["8"].out, runs["1"].out);
  EXPECT_EQ(runs["8"].status, 1);
  EXPECT_THAT(runs["1"].out, HasSubstr("[OK]    Deleted bag-01.tar\n[OK]    Deleted bag-20.tar\n"
                                       "[OK]    Deleted bag-02.tar\n"));
  EXPECT_THAT(runs["1"].out, HasSubstr("[ERROR] File could not be deleted from S3 restoration "
                                       "bucket: bag-03.tar is not in bucket " + restoration_));
  EXPECT_THAT(runs["1"].out, EndsWith("[OK]    Deleted two\\nlines.tar\n"
                                      "Finished. 26 succeeded, 9 failed\n"));
}

// Several names are under way at once, each on a connection of its own: a
// peer that never answers holds every look-up, so the requests it has are
// all in flight together. An interrupt then starts no further name, and
// the names under way are reported and counted before the program ends.
TEST_F(DeleteTest, NamesGoTogetherAndAnInterruptStartsNoMore) {
  FaultServer fault([](const FaultRequest&) {
    FaultReply reply{200, {}, ""};
    reply.never_answer = true;
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back(Sprintf("bag-%d.tar", i));
  for (int concurrency : {4, 1}) {
    env_["QRW_S3_MAX_CONCURRENCY"] = std::to_string(concurrency);
    const int before = fault.requests();
    RunningProgram program(kDeleteBinary, names, env_, home_);
    for (int i = 0; i < 1000 && fault.requests() - before < concurrency; ++i) ::usleep(10000);
    ASSERT_EQ(fault.requests() - before, concurrency);
    EXPECT_EQ(fault.connections(), before + concurrency);
    program.Signal(SIGINT);
    const std::string out = program.ReadUntil("", 20);
    EXPECT_EQ(program.Wait(20), 128 + SIGINT);
    EXPECT_EQ(fault.requests() - before, concurrency) << "a name started after the interrupt";
    EXPECT_THAT(out, EndsWith(Sprintf("Finished. 0 succeeded, %d failed\n", concurrency)));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), concurrency + 2) << out;
  }
}

// No escape sequence reaches the terminal: not in a name refused before
// any request, nor in the service's own words.
TEST_F(DeleteTest, EscapeSequencesInErrorsAreShownEscaped) {
  FaultServer fault([](const FaultRequest& r) {
    if (r.method == "HEAD") return FaultReply{200, {}, ""};
    return FaultReply{403, {}, ErrorXml("AccessDenied", "Denied\x1b[2J\x1b]0;title\x07")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  ProgramOutput run = Delete({"x\x1b[31m/./y.tar", "locked\x1b[5m.tar"});
  const std::string failed = "[ERROR] File could not be deleted from S3 restoration bucket: ";
  EXPECT_EQ(run.out, UsingDefault() + failed +
                         "object key 'x\\x1b[31m/./y.tar' has a '.' segment, which could name "
                         "another object\n" +
                         failed + "403 AccessDenied: Denied\\x1b[2J\\x1b]0;title\\x07\n" +
                         "Finished. 0 succeeded, 2 failed\n");
  EXPECT_EQ(run.status, 1);
}

// --json: an object per line of the fixed text of the same run, with the
// same names and verdicts in the same order, then a summary with the
// counts; the fixed text goes to standard error, line for line.
TEST_F(DeleteTest, JsonHoldsTheLinesOfTheFixedText) {
  const std::vector<std::string> names = {"a.tar", "missing.tar", "dir/b.tar", "a.tar",
                                          "two\nlines \x1b[2J.tar", "caf\xC3\xA9.tar"};
  auto fill = [&] {
    PutObject(restoration_, "a.tar", "alpha");
    PutObject(restoration_, "dir/b.tar", "bravo");
    PutObject(restoration_, "two\nlines \x1b[2J.tar", "2");
    PutObject(restoration_, "caf\xC3\xA9.tar", "accent");
  };
  fill();
  const ProgramOutput text = Delete(names);
  fill();
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), names.begin(), names.end());
  const ProgramOutput run = Delete(args);
  EXPECT_EQ(run.status, text.status);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(qrw::testing::SchemaProblems("qrw_delete", run.out), ::testing::IsEmpty()) << run.out;
  EXPECT_EQ(run.err, text.out);
  const std::vector<nlohmann::json> lines = qrw::testing::JsonLines(run.out);
  ASSERT_EQ(lines.size(), names.size() + 1);
  std::string rebuilt = UsingDefault();
  for (size_t i = 0; i < names.size(); ++i) {
    const nlohmann::json& object = lines[i];
    EXPECT_EQ(object["key"], names[i]);
    EXPECT_EQ(object["deleted"], object["status"] == "ok");
    if (object["status"] == "ok") {
      rebuilt += "[OK]    Deleted " + PrintableName(object["key"].get<std::string>()) + "\n";
    } else {
      EXPECT_EQ(object["error"]["kind"], "not_found");
      EXPECT_EQ(object["error"]["http_status"], 404);
      EXPECT_EQ(object["size"], nullptr);
      rebuilt += "[ERROR] File could not be deleted from S3 restoration bucket: " +
                 PrintableText(object["error"]["message"].get<std::string>()) + "\n";
    }
  }
  EXPECT_EQ(lines[0]["size"], 5);
  const nlohmann::json& summary = lines.back();
  rebuilt += Sprintf("Finished. %d succeeded, %d failed\n", summary["ok"].get<int>(),
                     summary["failed"].get<int>());
  EXPECT_EQ(rebuilt, text.out);
  EXPECT_EQ(summary["bucket"], restoration_);
  EXPECT_EQ(summary["dry_run"], false);
  EXPECT_THAT(run.out, HasSubstr(R"("key":"two\nlines \u001b[2J.tar")"));
  EXPECT_THAT(ListNames(restoration_), ::testing::IsEmpty());
}

// --dry-run looks every name up and sends nothing that changes anything
// (only HEAD requests); it says what a real run would do, a repeated name
// included, and ends as that run would. A refusal carries its status in
// JSON, and a name that is not UTF-8 its exact bytes.
TEST_F(DeleteTest, DryRunOnlyLooksUp) {
  const std::string bucket = restoration_;
  FaultServer fault([bucket](const FaultRequest& r) {
    const std::string name = r.path.substr(bucket.size() + 2);
    if (name == "missing.tar") return FaultReply{404, {}, ""};
    if (name == "locked.tar") return FaultReply{403, {}, ""};
    return FaultReply{200, {{"ETag", "\"0123456789abcdef0123456789abcdef\""}}, ""};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  const std::vector<std::string> names = {"a.tar", "missing.tar", "a.tar", "locked.tar",
                                          "caf\xE9.tar"};
  std::vector<std::string> args = {"--dry-run"};
  args.insert(args.end(), names.begin(), names.end());
  const ProgramOutput text = Delete(args);
  const std::string failed = "[ERROR] File could not be deleted from S3 restoration bucket: ";
  EXPECT_EQ(text.out, UsingDefault() + "[INFO]  Would delete a.tar\n" + failed +
                          "missing.tar is not in bucket " + bucket + "\n" + failed +
                          "a.tar is not in bucket " + bucket + "\n" + failed +
                          "403 Forbidden\n"
                          "[INFO]  Would delete caf\\xe9.tar\n"
                          "Finished dry run. 2 would be deleted, 3 failed\n");
  EXPECT_EQ(text.status, 1);

  args.insert(args.begin(), "--json");
  const ProgramOutput run = Delete(args);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(qrw::testing::SchemaProblems("qrw_delete", run.out), ::testing::IsEmpty()) << run.out;
  const std::vector<nlohmann::json> lines = qrw::testing::JsonLines(run.out);
  ASSERT_EQ(lines.size(), names.size() + 1);
  EXPECT_EQ(lines[0]["status"], "ok");
  EXPECT_EQ(lines[0]["deleted"], false);
  EXPECT_EQ(lines[0]["size"], 0);
  EXPECT_EQ(lines[3]["error"]["http_status"], 403);
  EXPECT_EQ(lines[3]["error"]["s3_code"], nullptr);
  EXPECT_EQ(lines[3]["error"]["kind"], "refused");
  EXPECT_EQ(lines[4]["key_b64"], "Y2Fm6S50YXI=");
  EXPECT_EQ(lines.back()["dry_run"], true);
  EXPECT_EQ(lines.back()["ok"], 2);
  EXPECT_EQ(lines.back()["failed"], 3);

  std::set<std::string> methods;
  for (const FaultRequest& r : fault.log()) methods.insert(r.method);
  EXPECT_THAT(methods, ElementsAre("HEAD"));
  EXPECT_EQ(fault.requests(), 8);  // the repeated name is not asked for again
}

// The exit statuses with --json and --dry-run, and where the lines go when
// the run stops before its work: nothing on standard output.
TEST_F(DeleteTest, JsonExitStatusesBeforeTheWork) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  } cases[] = {
      {{"--json", "--config=" + home_ + "/none.conf", "a.tar"}, 1, "[FATAL] "},
      {{"--json", "--dry-run=maybe", "a.tar"}, 2, "invalid boolean value \"maybe\" for -dry-run"},
  };
  for (const auto& c : cases) {
    const ProgramOutput run = Delete(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_EQ(run.out, "") << c.args[1];
    EXPECT_THAT(run.err, HasSubstr(c.err_start)) << c.args[1];
  }
  const ProgramOutput none = Delete({"--json", "--dry-run"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, R"({"type":"summary","schema":1,"bucket":")" + restoration_ +
                          R"(","dry_run":true,"ok":0,"failed":0,"skipped":0,"unproven":0})" "\n");
}

// Ends the program with SIGQUIT, whose default action is a core dump, and
// says whether a core file appeared in `dir`, its working directory (as the
// core pattern "core" puts it, with or without the pid); removes it.
bool LeavesCoreFile(RunningProgram& program, const std::string& dir) {
  const std::string core = dir + "/core";
  const std::string withPid = core + "." + std::to_string(program.pid());
  program.Signal(SIGQUIT);
  program.Wait(20);
  const bool found = ::access(core.c_str(), F_OK) == 0 || ::access(withPid.c_str(), F_OK) == 0;
  ::unlink(core.c_str());
  ::unlink(withPid.c_str());
  return found;
}

// The four storage programs hold the credentials, so they make themselves
// non-dumpable at start-up: a crash leaves no core file with the secret in
// it (nor may another process of the user read their memory). Each is
// stopped while its first request waits for an answer.
TEST_F(DeleteTest, StorageProgramsLeaveNoCoreFile) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &limit), 0);
  {
    RunningProgram dumpable("/bin/sleep", {"30"}, env_, home_);
    ::usleep(100000);
    if (!LeavesCoreFile(dumpable, home_)) {
      GTEST_SKIP() << "core files do not go to the working directory here";
    }
  }
  FaultServer fault([](const FaultRequest&) {
    FaultReply reply{200, {}, ""};
    reply.never_answer = true;
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  WriteFile("a.tar", "a");
  for (const char* binary : {kUploadBinary, kListBinary, kDownloadBinary, kDeleteBinary}) {
    const int asked = fault.requests();
    // qrw_list takes no names.
    const std::vector<std::string> names =
        binary == kListBinary ? std::vector<std::string>{} : std::vector<std::string>{"a.tar"};
    RunningProgram program(binary, names, env_, home_);
    for (int i = 0; i < 500 && fault.requests() == asked; ++i) ::usleep(20000);
    ASSERT_GT(fault.requests(), asked) << binary;
    EXPECT_FALSE(LeavesCoreFile(program, home_)) << binary;
  }
}

}  // namespace
}  // namespace qrw::apps::testing
