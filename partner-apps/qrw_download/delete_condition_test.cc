// What qrw_download does after a download: it deletes only the version of
// the object it fetched, and its exit status tells a run that kept an
// unproven download (4) from one that proved everything (0) and from one
// with a failure (1). A scripted peer replaces objects between the GET and
// the DELETE, which no real service can be made to do on cue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

constexpr char kDeleted[] = "File was deleted from S3 restoration bucket.";

class DeleteConditionTest : public StorageProgramTest {
 protected:
  ProgramOutput Download(const std::vector<std::string>& args) {
    return Run(kDownloadBinary, args);
  }
  std::string Downloading(int n) const {
    return Sprintf("Downloading %d files to %s\n", n, download_dir_);
  }
};

std::string Quoted(const std::string& etag) { return "\"" + etag + "\""; }

// Each object is "<name> bag" when fetched. What the HEAD before the delete
// shows, and what the DELETE answers, differ by name:
//   same.tar      unchanged; the DELETE succeeds
//   replaced.tar  another ETag and size: no DELETE is sent
//   resized.tar   the same ETag, another size: no DELETE is sent
//   raced.tar     unchanged at the HEAD, replaced before the DELETE, which
//                 the service refuses on its If-Match (412)
//   unquoted.tar  the HEAD gives the ETag without its quotes: unchanged
TEST_F(DeleteConditionTest, OnlyTheVersionFetchedIsDeleted) {
  const std::string bucket = restoration_;
  FaultServer fault([&](const FaultRequest& r) {
    const std::string name = filepath::Base(r.path);
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      const size_t at = r.query.find("prefix=") + 7;
      const std::string listed = r.query.substr(at, r.query.find('&', at) - at);
      const std::string content = listed.substr(0, listed.size() - 4) + " bag";
      return FaultReply{200, {},
                        ListingXml(bucket, {{listed, static_cast<int64_t>(content.size()),
                                             Md5Hex(content)}})};
    }
    const std::string content = name.substr(0, name.size() - 4) + " bag";
    const std::string etag = Quoted(Md5Hex(content));
    if (r.method == "GET") return FaultReply{200, {{"ETag", etag}}, content};
    if (r.method == "HEAD") {
      if (name == "replaced.tar") return FaultReply{200, {{"ETag", Quoted(Md5Hex("new"))}}, "new"};
      if (name == "resized.tar") return FaultReply{200, {{"ETag", etag}}, content + "+"};
      if (name == "unquoted.tar") return FaultReply{200, {{"ETag", Md5Hex(content)}}, content};
      return FaultReply{200, {{"ETag", etag}}, content};
    }
    if (name == "raced.tar") {
      return FaultReply{412, {}, ErrorXml("PreconditionFailed", "At least one of the "
                                          "pre-conditions you specified did not hold")};
    }
    return FaultReply{204, {}, ""};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  ProgramOutput run =
      Download({"same.tar", "replaced.tar", "resized.tar", "raced.tar", "unquoted.tar"});
  const std::string notDeleted = "File was not deleted from S3 restoration bucket: it is no "
                                 "longer the object downloaded (";
  EXPECT_EQ(run.out,
            UsingDefault() + Downloading(5) + "[OK]    Downloaded same.tar. " + kDeleted + "\n" +
                "[OK]    Downloaded replaced.tar. " + notDeleted +
                "the bucket now holds 3 bytes with ETag " + Quoted(Md5Hex("new")) +
                "; the download was 12 bytes with ETag " + Quoted(Md5Hex("replaced bag")) +
                ").\n" + "[OK]    Downloaded resized.tar. " + notDeleted +
                "the bucket now holds 12 bytes with ETag " + Quoted(Md5Hex("resized bag")) +
                "; the download was 11 bytes with ETag " + Quoted(Md5Hex("resized bag")) +
                ").\n" + "[OK]    Downloaded raced.tar. " + notDeleted +
                "the service refused the delete on its ETag: 412 PreconditionFailed: At least "
                "one of the pre-conditions you specified did not hold).\n" +
                "[OK]    Downloaded unquoted.tar. " + kDeleted +
                "\nFinished. 5 succeeded, 0 failed\n");
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> deletes;
  for (const FaultRequest& r : fault.log()) {
    if (r.method != "DELETE") continue;
    const std::string name = filepath::Base(r.path);
    deletes.push_back(name);
    auto ifMatch = r.headers.find("if-match");
    ASSERT_NE(ifMatch, r.headers.end()) << name;
    EXPECT_EQ(ifMatch->second, Quoted(Md5Hex(name.substr(0, name.size() - 4) + " bag")));
  }
  // The names go side by side: their requests come in any order.
  EXPECT_THAT(deletes, ::testing::UnorderedElementsAre("same.tar", "raced.tar", "unquoted.tar"));
}

// A download that nothing could prove is kept, and its object too: the run
// ends with status 4, unless a download failed, which ends it with 1.
// --no-delete does not change that.
TEST_F(DeleteConditionTest, UnprovenDownloadsEndWithStatusFour) {
  const std::string bucket = restoration_;
  const std::string partless = Md5Hex("no part gives this") + "-2";
  FaultServer fault([&](const FaultRequest& r) {
    const std::string name = filepath::Base(r.path);
    const bool listing = r.query.find("prefix=") != std::string::npos;
    const bool unproven = name == "unproven.tar" ||
                          r.query.find("prefix=unproven") != std::string::npos;
    const std::string etag = unproven ? partless : Md5Hex("proven");
    if (r.method == "GET" && listing) {
      if (r.query.find("prefix=missing") != std::string::npos) {
        return FaultReply{200, {}, ListingXml(bucket, {})};
      }
      const std::string key = unproven ? "unproven.tar" : "proven.tar";
      return FaultReply{200, {}, ListingXml(bucket, {{key, 6, etag}})};
    }
    if (r.method == "HEAD" && !r.query.empty()) return FaultReply{400, {}, ""};  // no part sizes
    if (r.method == "GET" || r.method == "HEAD") {
      return FaultReply{200, {{"ETag", Quoted(etag)}}, "proven"};
    }
    return FaultReply{204, {}, ""};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"proven.tar"}, 0},
      {{"unproven.tar", "proven.tar"}, 4},
      {{"--no-delete", "unproven.tar"}, 4},
      {{"unproven.tar", "missing.tar"}, 1},
  };
  for (const Case& c : cases) {
    ProgramOutput run = Download(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << run.out;
  }
  for (const FaultRequest& r : fault.log()) {
    if (r.method == "DELETE") {
      EXPECT_EQ(filepath::Base(r.path), "proven.tar");
    }
  }
}

}  // namespace
}  // namespace qrw::apps::testing
