#include "platform/fs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// WalkTypes sees what Walk sees, in the same order: a folder before what is
// in it and before a sibling whose name extends its own, and a link to a
// folder as no folder.
TEST(RealPathTest, ResolvesLinksAndDotsAndNamesAMissingPath) {
  TempDir tmp;
  const std::string root = RealPath(tmp.path()).value();
  ASSERT_TRUE(MkdirAll(root + "/a/b", 0755).ok());
  ASSERT_EQ(::symlink("a/b", (root + "/link").c_str()), 0);
  EXPECT_EQ(RealPath(root + "/link/../b/.").value(), root + "/a/b");
  Result<std::string> missing = RealPath(root + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "realpath " + root + "/none: No such file or directory");
}

TEST(ReadDirNamesTest, ListsInByteOrderAndRemoveFileTakesALinkNotItsTarget) {
  TempDir tmp;
  std::ofstream(tmp / "b") << "b";
  std::ofstream(tmp / "B") << "B";
  ASSERT_EQ(::symlink("b", (tmp / "a").c_str()), 0);
  ASSERT_TRUE(MkdirAll(tmp / "c", 0755).ok());
  EXPECT_EQ(ReadDirNames(tmp.path()).value(), (std::vector<std::string>{"B", "a", "b", "c"}));

  ASSERT_TRUE(RemoveFile(tmp / "a").ok());
  EXPECT_EQ(ReadDirNames(tmp.path()).value(), (std::vector<std::string>{"B", "b", "c"}));
  EXPECT_EQ(RemoveFile(tmp / "c").message(), "unlink " + (tmp / "c") + ": Is a directory");
  EXPECT_EQ(ReadDirNames(tmp / "none").error().message(),
            "open " + (tmp / "none") + ": No such file or directory");
}

TEST(WalkTypesTest, SameEntriesAndOrderAsWalk) {
  TempDir dir;
  const std::string root = dir.path() + "/tree";
  ASSERT_FALSE(MkdirAll(root + "/a/b", 0755).failed());
  for (const char* file : {"/a.txt", "/a/b/c", "/Z", "/a/x"}) {
    std::ofstream(root + file) << "x";
  }
  ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);

  std::vector<std::pair<std::string, bool>> walked, typed;
  ASSERT_FALSE(Walk(root, [&](const std::string& path, const FileInfo& info) {
                 walked.emplace_back(path, info.is_dir());
                 return Error();
               }).failed());
  ASSERT_FALSE(WalkTypes(root, [&](const std::string& path, bool isDir) {
                 typed.emplace_back(path, isDir);
                 return Error();
               }).failed());
  const std::vector<std::pair<std::string, bool>> expected = {
      {root, true},           {root + "/Z", false},    {root + "/a", true},
      {root + "/a/b", true},  {root + "/a/b/c", false}, {root + "/a/x", false},
      {root + "/a.txt", false}, {root + "/link", false}};
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(typed, expected);
}

// The order of a walk, for paths relative to its root: element by element,
// a folder before what is in it and before a sibling whose name extends its
// own; SkipDir keeps a folder's contents out of a walk.
TEST(WalksBeforeTest, OrdersLikeAWalkAndSkipDirLeavesAFolderOut) {
  const std::vector<std::string> walkOrder = {"Z", "a", "a/b", "a/b/c", "a/x", "a.txt", "a0",
                                              "data", "data/f", "data.txt", "data2/c"};
  for (size_t i = 0; i < walkOrder.size(); ++i) {
    for (size_t j = 0; j < walkOrder.size(); ++j) {
      EXPECT_EQ(WalksBefore(walkOrder[i], walkOrder[j]), i < j)
          << walkOrder[i] << " and " << walkOrder[j];
    }
  }

  TempDir dir;
  const std::string root = dir.path() + "/tree";
  ASSERT_FALSE(MkdirAll(root + "/skip/deep", 0755).failed());
  std::ofstream(root + "/skip/f") << "x";
  std::ofstream(root + "/z") << "x";
  std::vector<std::string> seen;
  ASSERT_FALSE(WalkTypes(root, [&](const std::string& path, bool isDir) {
                 seen.push_back(path.substr(root.size()));
                 return isDir && path == root + "/skip" ? SkipDir() : Error();
               }).failed());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/skip", "/z"}));
}


}  // namespace
}  // namespace qrw::fs
