// qrw_download of several names side by side: whatever order their
// downloads end in, the lines and JSON items come in the order of the
// names; names that land on one local file are never fetched at once and
// are refused as one at a time refuses them; the room of the downloads
// under way counts against the disk; an interrupt writes the lines of the
// names that ended, and the summary of what was done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/strformat.h"
#include "testing/background_process.h"
#include "testing/fault_server.h"
#include "testing/json_schema.h"
#include "testing/metered_relay.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

constexpr char kDeleted[] = "File was deleted from S3 restoration bucket.";

class SideBySideTest : public StorageProgramTest {
 protected:
  ProgramOutput Download(const std::vector<std::string>& args) {
    return Run(kDownloadBinary, args);
  }
  std::string Downloading(int n) const {
    return Sprintf("Downloading %d files to %s\n", n, download_dir_);
  }
};

// A large object (fetched as ranges, so it ends last) before small ones,
// a missing name, the same name again and a name of another case (its own
// file here, where case counts): the lines and the JSON items in the names'
// order, and the refusal as one at a time gives it.
TEST_F(SideBySideTest, LinesInTheNamesOrderAndOneFileForOneName) {
  const std::string big(static_cast<size_t>(65) << 20, 'b');
  PutObject(restoration_, "big.tar", big);
  PutObject(restoration_, "a.tar", "alpha bag");
  PutObject(restoration_, "A.tar", "upper alpha bag");
  const std::vector<std::string> names = {"big.tar", "a.tar", "missing.tar", "a.tar", "A.tar"};

  std::vector<std::string> args = {"--json", "--no-delete"};
  args.insert(args.end(), names.begin(), names.end());
  ProgramOutput json = Download(args);
  EXPECT_EQ(json.status, 1);
  std::vector<std::string> keys;
  for (const nlohmann::json& item : qrw::testing::JsonLines(json.out)) {
    keys.push_back(item.value("key", item.value("type", std::string())));
  }
  EXPECT_THAT(keys, ElementsAre("big.tar", "a.tar", "missing.tar", "a.tar", "A.tar", "summary"));
  ASSERT_EQ(::system(("rm -rf '" + download_dir_ + "'/*").c_str()), 0);

  ProgramOutput run = Download(names);
  EXPECT_EQ(run.out, UsingDefault() + Downloading(5) + "[OK]    Downloaded big.tar. " +
                         kDeleted + "\n[OK]    Downloaded a.tar. " + kDeleted +
                         "\n[ERROR] Failed to download missing.tar: Key 'missing.tar' not found "
                         "in bucket '" + restoration_ + "'\n"
                         "[ERROR] Failed to download a.tar: a.tar was downloaded to that same "
                         "local file " + download_dir_ + "/a.tar earlier in this run\n"
                         "[OK]    Downloaded A.tar. " + kDeleted +
                         "\nFinished. 3 succeeded, 2 failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(download_dir_ + "/a.tar"), "alpha bag");
  EXPECT_EQ(ReadFile(download_dir_ + "/A.tar"), "upper alpha bag");
  EXPECT_EQ(ReadFile(download_dir_ + "/big.tar").size(), big.size());
  EXPECT_THAT(ListNames(restoration_), IsEmpty());
}

// Two downloads of 2 MiB, slow enough to be under way together, into a
// tmpfs of 3 MiB (in a mount namespace of the program's own): each fits
// the free space alone, but not both. The second waits for the first's
// room, then is refused before a byte of it is fetched, as one at a time
// would refuse it, and no download runs into a full disk.
TEST_F(SideBySideTest, RoomOfTheDownloadsUnderWayCounts) {
  const std::string unshare = qrw::testing::FindProgram("unshare");
  if (unshare.empty() ||
      RunProgram(unshare, {unshare, "-rm", "/bin/true"}, env_).status != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (unshare -rm)";
  }
  PutObject(restoration_, "one.tar", std::string(2 << 20, '1'));
  PutObject(restoration_, "two.tar", std::string(2 << 20, '2'));
  qrw::testing::MeteredRelay relay(server_->port());
  relay.SetRate(int64_t{4} << 20);
  env_["AWS_ENDPOINT_URL_S3"] = relay.endpoint();
  ASSERT_EQ(::mkdir(download_dir_.c_str(), 0755), 0);
  const std::string script = "mount -t tmpfs -o size=3m tmpfs \"$1\" && shift && exec \"$@\"";
  ProgramOutput run = RunProgram(unshare,
                                 {unshare, "-rm", "/bin/sh", "-c", script, "sh", download_dir_,
                                  kDownloadBinary, "one.tar", "two.tar"},
                                 env_, home_);
  EXPECT_THAT(run.out, HasSubstr(Downloading(2) + "[OK]    Downloaded one.tar. " + kDeleted +
                                 "\n[ERROR] Failed to download two.tar: not enough room in " +
                                 download_dir_ + ": two.tar still needs 2097152 bytes (2.0 MiB), "
                                 "and only "));
  EXPECT_THAT(run.err, Not(HasSubstr("is full")));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(ListNames(restoration_), ElementsAre("two.tar"));
}

// Two connections: a.tar ends and its connection takes slow2.tar, which
// stalls beside slow1.tar; later.tar waits for a free one. An interrupt
// stops both stalled downloads, which end with their errors; later.tar
// never starts, nothing more is deleted, and the summary counts what was
// done.
TEST_F(SideBySideTest, InterruptEndsTheDownloadsUnderWayAndStartsNoMore) {
  const std::string bucket = restoration_;
  const std::string content(1000000, 's');
  FaultServer fault([&](const FaultRequest& r) {
    const std::string name = r.path.substr(r.path.rfind('/') + 1);
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      const size_t at = r.query.find("prefix=") + 7;
      const std::string prefix = r.query.substr(at, r.query.find('&', at) - at);
      return FaultReply{200, {}, ListingXml(bucket, {{prefix, 1000000, Md5(content)}})};
    }
    if (r.method == "DELETE") return FaultReply{204, {}, ""};
    FaultReply reply = qrw::testing::ObjectReply(r, content, "\"" + Md5(content) + "\"");
    if (name.starts_with("slow")) reply.stall_after = 100000;
    return reply;
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  env_["QRW_S3_MAX_CONCURRENCY"] = "2";
  RunningProgram program(kDownloadBinary, {"a.tar", "slow1.tar", "slow2.tar", "later.tar"}, env_,
                         home_);
  auto fetched = [&](const std::string& name) {
    for (const FaultRequest& r : fault.log()) {
      if (r.method == "GET" && r.path.ends_with("/" + name)) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !(fetched("slow1.tar") && fetched("slow2.tar")); ++i) ::usleep(20000);
  ASSERT_TRUE(fetched("slow1.tar") && fetched("slow2.tar"));
  program.Signal(SIGINT);
  const std::string out = program.ReadUntil("", 10);
  EXPECT_EQ(program.Wait(10), 128 + SIGINT);
  EXPECT_THAT(out, HasSubstr(Downloading(4) + "[OK]    Downloaded a.tar. " + kDeleted +
                             "\n[ERROR] Failed to download slow1.tar: "));
  EXPECT_THAT(out, HasSubstr(Sprintf("interrupted by signal %d\n[ERROR] Failed to download "
                                     "slow2.tar: ", SIGINT)));
  EXPECT_THAT(out, ::testing::EndsWith(Sprintf("interrupted by signal %d\nFinished. 1 "
                                                "succeeded, 2 failed\n",
                                                SIGINT)));
  std::vector<std::string> deleted;
  for (const FaultRequest& r : fault.log()) {
    EXPECT_EQ(r.query.find("later.tar"), std::string::npos) << "later.tar never started";
    if (r.method == "DELETE") deleted.push_back(r.path.substr(r.path.rfind('/') + 1));
  }
  EXPECT_THAT(deleted, ElementsAre("a.tar"));
}

}  // namespace
}  // namespace qrw::apps::testing
