#include "bagit/manifestentries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bagit/manifest.h"
#include "bagit/manifestentriesbuilder.h"
#include "platform/io.h"

namespace qrw::bagit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The compact entries give back every path and checksum exactly as set,
// whatever the checksum's form, across the points where full paths restart,
// with later settings winning, also when set after a first read.
TEST(ManifestEntriesTest, KeepsEveryEntryExactly) {
  const std::vector<std::string> checksums = {
      "",  "abc", "ABCDEF01", "0123456789abcdef0123456789abcdef", "0a", "a", "ff\vgg", "00",
      "0123456789abcdeg",  // hex but for its last digit
  };
  std::map<std::string, std::string> want;
  ManifestEntriesBuilder builder;
  for (int i = 99; i >= 0; --i) {
    const std::string path = "data/dir" + std::to_string(i % 7) + "/file" + std::to_string(i);
    want[path] = checksums[i % checksums.size()];
    builder.Set(path, "replaced");
    builder.Set(path, want[path]);
  }
  want["data/a"] = "";  // a path that is a prefix of those after it
  builder.Set("data/a", "");
  ManifestEntries entries = std::move(builder).Finish();
  ASSERT_EQ(entries.size(), want.size());
  EXPECT_TRUE(std::equal(entries.begin(), entries.end(), want.begin(), want.end(),
                         [](const auto& e, const auto& w) { return e == w; }));
  for (const auto& [path, checksum] : want) {
    EXPECT_EQ(entries.Find(path), checksum) << path;
  }
  EXPECT_EQ(entries.Find("data/b"), std::nullopt);
  EXPECT_EQ(entries.Find(""), std::nullopt);
  EXPECT_EQ(entries.At(37)->first, std::next(want.begin(), 37)->first);

  // Changes after a read are merged in; reading a missing path adds nothing.
  ManifestEntriesBuilder more(std::move(entries));
  more.Set("data/dir3/file10", "new");
  want["data/dir3/file10"] = "new";
  more.Set("data/0first", "first");
  want["data/0first"] = "first";
  entries = std::move(more).Finish();
  EXPECT_EQ(std::string(entries["data/none"]), "");
  EXPECT_EQ(entries, ManifestEntries(want));
  EXPECT_EQ(entries.begin()->first, "data/0first");
}

// Entries set in path order, as most manifests list them, keep the latest
// of a repeated path too.
TEST(ManifestEntriesTest, InOrderEntriesKeepTheLatestOfARepeat) {
  ManifestEntriesBuilder builder;
  builder.Set("data/a", "01");
  builder.Set("data/b", "02");
  builder.Set("data/b", "03");
  builder.Set("data/c", "04");
  const ManifestEntries entries = std::move(builder).Finish();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.Find("data/b"), "03");
  EXPECT_EQ(std::next(entries.begin())->second, "03");
}

// A manifest's repeated lines for one path stand noted when their checksums
// differ, so that a strict reader can tell that one of them cannot verify.
TEST(ManifestEntriesTest, RepeatedLinesWithOtherChecksumsAreConflicts) {
  io::StringReader text(
      "aaa data/a\n"
      "ccc data/c\n"
      "bbb data/a\n"
      "ddd data/d\n"
      "ddd data/d\n"
      "aaa data/a\n"
      "ccc ./data/c\n");
  ManifestEntries entries = parseManifestData(text);
  EXPECT_EQ(entries.Find("data/a"), "aaa");
  EXPECT_THAT(entries.Conflicts(),
              ElementsAre(ManifestEntries::Conflict{"data/a", {"aaa", "bbb", "aaa"}}));
  EXPECT_THAT(ManifestEntries({{"data/a", "1"}}).Conflicts(), IsEmpty());
}

// Hexadecimal digits in either case are one checksum: lines that differ only
// so are no conflict, in order or out of it; the later line is kept as written.
TEST(ManifestEntriesTest, ChecksumsDifferingOnlyInLetterCaseAreNoConflict) {
  io::StringReader text(
      "abcdef data/a\n"
      "ABCDEF data/a\n"
      "0a1B data/b\n"
      "eeee data/c\n"
      "0A1b data/b\n"
      "EEEF data/c\n");
  ManifestEntries entries = parseManifestData(text);
  EXPECT_EQ(entries.Find("data/a"), "ABCDEF");
  EXPECT_EQ(entries.Find("data/b"), "0A1b");
  EXPECT_THAT(entries.Conflicts(),
              ElementsAre(ManifestEntries::Conflict{"data/c", {"eeee", "EEEF"}}));
}

}  // namespace
}  // namespace qrw::bagit
