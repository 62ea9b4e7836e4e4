// End-to-end tests of qrw_delete: the real binary against the local S3
// server, and against the fault server for a delete the service refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "partner-apps/tests/storage_fixture.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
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

TEST_F(DeleteTest, DeletesFromTheRestorationBucketOnly) {
  PutObject(restoration_, "a.tar", "a");
  PutObject(restoration_, "dir/b.tar", "b");
  PutObject(restoration_, "c.tar", "c");
  PutObject(receiving_, "a.tar", "a");

  ProgramOutput run = Delete({"a.tar", "dir/b.tar", "a.tar"});
  EXPECT_EQ(run.out, UsingDefault() +
                         "[OK]    Deleted a.tar\n"
                         "[OK]    Deleted dir/b.tar\n"
                         "[OK]    Deleted a.tar\n"
                         "Finished. 3 succeeded, 0 failed\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(ListNames(restoration_), ElementsAre("c.tar"));
  EXPECT_THAT(ListNames(receiving_), ElementsAre("a.tar"));
}

TEST_F(DeleteTest, OneDeletedOneRefused) {
  const std::string bucket = restoration_;
  FaultServer fault([bucket](const FaultRequest& r) {
    if (r.method == "DELETE" && r.path == "/" + bucket + "/gone.tar") {
      return FaultReply{204, {}, ""};
    }
    return FaultReply{403, {{"Content-Type", "application/xml"}},
                      ErrorXml("AccessDenied", "Access Denied")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  ProgramOutput run = Delete({"gone.tar", "locked.tar"});
  EXPECT_EQ(run.out, UsingDefault() +
                         "[OK]    Deleted gone.tar\n"
                         "[ERROR] File could not be deleted from S3 restoration bucket: 403 "
                         "AccessDenied: Access Denied\n"
                         "Finished. 1 succeeded, 1 failed\n");
  EXPECT_EQ(run.status, 1);
  // One connection serves the whole run.
  EXPECT_EQ(fault.requests(), 2);
  EXPECT_EQ(fault.connections(), 1);
}

}  // namespace
}  // namespace qrw::apps::testing
