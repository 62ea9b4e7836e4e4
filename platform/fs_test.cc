#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace qrw::fs {
namespace {

using qrw::testing::TempDir;

TEST(MkdirAllTest, CreatesMissingParentsAndAcceptsExistingOnes) {
  TempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp / "a/b/c", 0755).failed());
  EXPECT_TRUE(Stat(tmp / "a/b/c")->is_dir());
  EXPECT_FALSE(MkdirAll(tmp / "a/b", 0755).failed());
  EXPECT_FALSE(MkdirAll(tmp / "a//b/./c/", 0755).failed());

  std::ofstream(tmp / "a/file") << "x";
  Error blocked = MkdirAll(tmp / "a/file/d", 0755);
  EXPECT_EQ(blocked.message(), "mkdir " + (tmp / "a/file") + ": Not a directory");
  EXPECT_EQ(MkdirAll(tmp / "a/file", 0755).errnum(), ENOTDIR);
}

// A path of 50,000 or 200,000 elements once recursed once per element: the
// stack overflowed, or memory grew with the square of the length.
TEST(MkdirAllTest, VeryDeepPathFailsAtOnce) {
  TempDir tmp;
  for (size_t depth : {size_t{50000}, size_t{200000}}) {
    std::string deep = tmp.path() + "/bag/data/";
    for (size_t i = 0; i < depth; ++i) {
      deep += "a/";
    }
    Error err = MkdirAll(deep + "f", 0755);
    EXPECT_EQ(err.errnum(), ENAMETOOLONG) << depth;
  }
  EXPECT_FALSE(Lstat(tmp / "bag").ok());
}

}  // namespace
}  // namespace qrw::fs
