/*
 * Checks how an institution ID and a cleaned name are derived from a bag's file name, and which
 * multipart suffixes the shared pattern accepts. Expected values are exact, down to the wording of
 * the errors.
 */
#include "core/validation/bagname.h"

#include <gtest/gtest.h>

#include "platform/re2.h"

namespace qrw {
namespace {

// The whole message expected for a refused name, once the test has put that name in place of %s.
const char kBadName[] =
    "Bag name '%s' should start with your institution ID,\n"
    "followed by a period and the object name.\n"
    "For example, 'miami.my_archive.tar' for a tar file,\n"
    "or 'miami.my_archive' for a directory.";

TEST(BagNameTest, InstitutionFromBagName) {
  const struct {
    const char* name;
    const char* id;
  } cases[] = {
      {"miami.my_archive", "miami"},      {"miami.my_archive.tar", "miami"},
      {"inst.edu.my_bag.tar", "inst.edu"}, {"inst.edu.my_bag", "inst.edu"},
      {"inst.org.x", "inst.org"},         {"inst.edu.tar", "inst"},
      {"inst.com.my_bag.tar", "inst"},    {"inst.EDU.my_bag", "inst"},
      {".x", ""},                         {"a..b", "a"},
  };
  for (const auto& c : cases) {
    Result<std::string> id = GetInstitutionFromBagName(c.name);
    ASSERT_TRUE(id.ok()) << c.name;
    EXPECT_EQ(id.value(), c.id) << c.name;
  }
  // With '.tar' taken off, none of these has a period left to end an ID; '.x' above has one, so it
  // passes with an empty ID.
  for (const char* bad : {"my_archive", "my_archive.tar", "", ".tar"}) {
    Result<std::string> id = GetInstitutionFromBagName(bad);
    ASSERT_FALSE(id.ok()) << bad;
    std::string want = kBadName;
    want.replace(want.find("%s"), 2, bad);
    EXPECT_EQ(id.error().message(), want);
  }
}

TEST(BagNameTest, CleanBagName) {
  EXPECT_EQ(CleanBagName("a.tar").value(), "a");
  EXPECT_EQ(CleanBagName("miami.my_archive.tar").value(), "miami.my_archive");
  EXPECT_EQ(CleanBagName("miami.big_archive.b01.of12.tar").value(), "miami.big_archive");
  // With no period between 'b1' and 'of2' this is no multipart suffix, so only '.tar' goes.
  EXPECT_EQ(CleanBagName("miami.x.b1of2.tar").value(), "miami.x.b1of2");
  Result<std::string> bad = CleanBagName(".tar");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "'.tar' is not a valid tar file name");
}

TEST(BagNameTest, MultipartSuffixIsCaseSensitiveAndAnchored) {
  EXPECT_TRUE(re2::RE2::PartialMatch("x.b01.of12", MultipartSuffix()));
  EXPECT_FALSE(re2::RE2::PartialMatch("x.B01.of12", MultipartSuffix()));
  // The pattern is tied to the end of the name, so '.tar' has to be stripped before it can match.
  EXPECT_FALSE(re2::RE2::PartialMatch("x.b01.of12.tar", MultipartSuffix()));
  EXPECT_FALSE(re2::RE2::PartialMatch("x.b.of12", MultipartSuffix()));
}

}  // namespace
}  // namespace qrw
