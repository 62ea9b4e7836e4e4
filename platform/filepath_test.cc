/*
 * Checks the path functions on literal inputs, mostly by comparing the returned text. The cases
 * lean on the edges: empty paths, runs of separators, ".." at the root or at the start of a
 * relative path, and directories whose names share a prefix. Only the Abs check depends on the
 * process, so it builds its expected value from getcwd.
 */
#include "platform/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace qrw::filepath {
namespace {

TEST(FilepathTest, CleanTable) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},          {"a/", "a"},       {"a//b", "a/b"},
      {"a/./b", "a/b"},   {"a/b/..", "a"},     {"a/../..", ".."}, {"../../x", "../../x"},
      {"/..", "/"},       {"/../x/", "/x"},    {"//a//", "/a"},   {"a/b/../../..", ".."},
      {"./a/", "a"},      {"/", "/"},          {"abc/def/../ghi/./", "abc/ghi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
  }
}

// The places where std::filesystem's normal form differs from ours.
TEST(FilepathTest, CleanDiffersFromLexicallyNormal) {
  EXPECT_EQ(std::filesystem::path("a/b/").lexically_normal().string(), "a/b/");
  EXPECT_EQ(Clean("a/b/"), "a/b");
  EXPECT_EQ(std::filesystem::path("").lexically_normal().string(), "");
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(std::filesystem::path("a/..").lexically_normal().string(), ".");
  EXPECT_EQ(Clean("a/.."), ".");
  EXPECT_EQ(std::filesystem::path("a/b/..").lexically_normal().string(), "a/");
  EXPECT_EQ(Clean("a/b/.."), "a");
}

TEST(FilepathTest, JoinBaseDir) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", "", "b/"), "a/b");
  EXPECT_EQ(Join("", ""), "");
  // The joined text "/dl/../etc/passwd" is cleaned as a whole, so ".." cancels "dl".
  EXPECT_EQ(Join("/dl", "../etc/passwd"), "/etc/passwd");
  // A leading separator in a later element doesn't restart the path; "data//x/y.txt" just
  // collapses.
  EXPECT_EQ(Join("data", "/x/y.txt"), "data/x/y.txt");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base("x.tar"), "x.tar");
  EXPECT_EQ(Dir("a/b"), "a");
  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Dir("/a"), "/");
  // Dir cuts at the last separator without trimming first, so a trailing one leaves the whole
  // path, unlike Base, which gives "b" here.
  EXPECT_EQ(Dir("a/b/"), "a/b");
}

TEST(FilepathTest, AbsAndIsWithin) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Result<std::string> abs = Abs("x/../y/");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs.value(), Join(cwd, "y"));
  EXPECT_EQ(Abs("/a/./b").value(), "/a/b");

  EXPECT_TRUE(IsWithin("/dl", "/dl/a/b"));
  EXPECT_TRUE(IsWithin("/dl/", "/dl"));
  EXPECT_FALSE(IsWithin("/dl", "/dl2/a"));
  EXPECT_FALSE(IsWithin("/dl", "/dl/../x"));
  EXPECT_TRUE(IsWithin(".", "a/b"));
  EXPECT_FALSE(IsWithin(".", "../a"));
  EXPECT_FALSE(IsWithin("..", "../../a"));
  // Cleans to "../../a", which no longer starts with "../x".
  EXPECT_FALSE(IsWithin("../x", "../x/../../a"));
  // Both sides clean to "..", so this is the equal case.
  EXPECT_TRUE(IsWithin("..", "../a/.."));
  EXPECT_TRUE(IsWithin("../..", "../../a"));
}

}  // namespace
}  // namespace qrw::filepath
