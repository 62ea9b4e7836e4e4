// A listing cut by --limit says so on standard error, with how to see more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::HasSubstr;

class ListLimitTest : public StorageProgramTest {};

TEST_F(ListLimitTest, ListingCutByTheLimitSaysSo) {
  for (const char* name : {"a.tar", "b.tar", "c.tar"}) {
    PutObject(restoration_, name, name);
  }
  ProgramOutput run = Run(kListBinary, {"--limit=2"});
  EXPECT_THAT(run.out, HasSubstr("  a.tar\n"));
  EXPECT_THAT(run.out, ::testing::EndsWith("  b.tar\n"));
  EXPECT_EQ(run.err, "Only 2 objects are listed: the limit of 2 left the bucket's others out. "
                     "To see more, give a larger limit: --limit=N.\n");
  EXPECT_EQ(run.status, 0);

  run = Run(kListBinary, {"--limit=3"});
  EXPECT_THAT(run.out, ::testing::EndsWith("  c.tar\n"));
  EXPECT_EQ(run.err, "");

  // Names with "/" are never listed, so they are no objects left out.
  PutObject(restoration_, "dir/d.tar", "d");
  run = Run(kListBinary, {"--limit=3"});
  EXPECT_EQ(run.err, "");
  PutObject(restoration_, "e.tar", "e");
  run = Run(kListBinary, {"--limit=3"});
  EXPECT_THAT(run.err, HasSubstr("Only 3 objects are listed"));
}

}  // namespace
}  // namespace qrw::apps::testing
