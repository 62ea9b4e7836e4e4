/*
 * Checks ReadBag against real bag directories, comparing mostly whole reports, so that the order
 * of the parts and the missing line feed after a tag error count too. A test takes the file map of
 * a good bag, changes some entries, writes the map into a fresh temporary directory and reads it
 * back. Because the good bag's manifest is part of that map, payload changed afterwards no longer
 * matches it, which is how checksum problems are provoked. A table of cases covers the tag rules
 * and missing files; separate tests cover unreadable files, failures to open the bag, and
 * TagValue.
 */
#include "core/validation/bagreadresult.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/testbag.h"
#include "platform/digest.h"

namespace qrw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BagFiles;
using testing::GoodBagFiles;
using testing::Md5ManifestOf;
using testing::TempDir;
using testing::WriteBagDir;

TEST(ReadBagTest, GoodBagHasEmptyReportAndKeepsFilesAndTags) {
  TempDir tmp;
  WriteBagDir(tmp / "miami.my_bag", GoodBagFiles());

  BagReadResult result = ReadBag(tmp / "miami.my_bag");

  EXPECT_EQ(result.ErrorMessage, "");
  EXPECT_EQ(result.Path, tmp / "miami.my_bag");
  // ElementsAre checks the order as well. The directories data and data/sub are not entries of
  // their own.
  EXPECT_THAT(result.Files, ElementsAre("bag-info.txt", "bagit.txt", "data/a.txt",
                                        "data/sub/b.txt", "manifest-md5.txt",
                                        "quarrow-info.txt"));
  // An assertion that ends the test, because the lines below index up to Tags[4].
  ASSERT_EQ(result.Tags.size(), 5u);
  EXPECT_EQ(result.Tags[0].Label, "BagIt-Version");
  EXPECT_EQ(result.Tags[0].Value, "0.97");
  EXPECT_EQ(result.Tags[4].Label, "Access");
  // The stored value keeps its capital letter; extractTags lower-cases only the copy it compares
  // with AccessRights.
  EXPECT_EQ(result.Tags[4].Value, "Institution");
  EXPECT_TRUE(result.ChecksumErrors.empty());
  EXPECT_EQ(result.TagValue("title"), "My Bag");
  EXPECT_EQ(result.TagValue("ACCESS"), "Institution");
  EXPECT_EQ(result.TagValue("no-such-tag"), "");
}

// One case per way a bag can miss the profile: the files changed from a good
// bag, and the whole report expected.
struct ReportCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique and made of letters,
  // digits and underscores.
  const char* name;
  // Pointers rather than strings, so that removing a file (nullptr) stays distinct from writing an
  // empty one ("").
  std::map<std::string, const char*> changes;  // nullptr removes the file
  bool remanifest;  // recompute manifest-md5.txt after the changes
  std::string report;
};

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

// Applies the changes to a fresh copy of the good bag. A path the good bag lacks is added, one it
// has is replaced.
TEST_P(ReportTest, GivesExactReport) {
  const ReportCase& c = GetParam();
  BagFiles files = GoodBagFiles();
  for (const auto& [path, content] : c.changes) {
    if (content == nullptr) {
      files.erase(path);
    } else {
      files[path] = content;
    }
  }
  // Without this step the manifest still holds the good bag's sums. SeveralProblemsInOrder depends
  // on that: its new data/a.txt must fail against the old sum.
  if (c.remanifest) {
    files["manifest-md5.txt"] = Md5ManifestOf(files);
  }
  TempDir tmp;
  WriteBagDir(tmp / "miami.my_bag", files);

  EXPECT_EQ(ReadBag(tmp / "miami.my_bag").ErrorMessage, c.report);
}

// The good bag has its Title in bag-info.txt and its Access in quarrow-info.txt, so replacing one
// of them takes away just that field. A missing tag file ends the tag step at once: in the first
// case neither the value 'nonsense' nor anything else about tags is reported, yet the later checks
// still run. For Access and Title the last field counts, even an empty Title; Rights counts only
// while no access value is set. The tag error has no line feed, so the next line follows it
// directly.
INSTANTIATE_TEST_SUITE_P(
    Profile, ReportTest,
    ::testing::Values(
        ReportCase{"NoBagInfoStopsTagStepOnly",
                   {{"bag-info.txt", nullptr},
                    {"quarrow-info.txt", "Title: Here\nAccess: nonsense\n"}},
                   false,
                   "Error reading tags from bag: Unable to find tagfile bag-info.txt"},
        ReportCase{"NoBagitTxt",
                   {{"bagit.txt", nullptr}},
                   false,
                   "Error reading tags from bag: Unable to find tagfile bagit.txt"
                   " Bag is missing bagit.txt file.\n"},
        ReportCase{"NoQuarrowInfo",
                   {{"quarrow-info.txt", nullptr}},
                   false,
                   "Error reading tags from bag: Unable to find tagfile quarrow-info.txt"
                   " Bag is missing quarrow-info.txt file.\n"},
        ReportCase{"AccessNotAllowed",
                   {{"quarrow-info.txt", "Access: public\n"}},
                   false,
                   "In tag file, access (rights) value 'public' is not valid.\n"},
        ReportCase{"NoAccessAtAll",
                   {{"quarrow-info.txt", "Other: x\n"}},
                   false,
                   "In tag file, access (rights) value '' is not valid.\n"},
        ReportCase{"RightsAloneIsAccepted", {{"quarrow-info.txt", "Rights: restricted\n"}}, false,
                   ""},
        ReportCase{"AccessOverridesEarlierRights",
                   {{"quarrow-info.txt", "Rights: public\nAccess: consortia\n"}},
                   false,
                   ""},
        ReportCase{"RightsDoesNotOverrideAccess",
                   {{"quarrow-info.txt", "Access: bogus\nRights: restricted\n"}},
                   false,
                   "In tag file, access (rights) value 'bogus' is not valid.\n"},
        ReportCase{"LastAccessWins",
                   {{"quarrow-info.txt", "Access: consortia\naccess: Everyone\n"}},
                   false,
                   "In tag file, access (rights) value 'everyone' is not valid.\n"},
        ReportCase{"AccessCaseAndSpaceDoNotMatter",
                   {{"quarrow-info.txt", "ACCESS:   Consortia   \n"}},
                   false,
                   ""},
        ReportCase{"TitleInAnyCaseAndAnyTagFile",
                   {{"bag-info.txt", "Source-Organization: Miami\n"},
                    {"quarrow-info.txt", "TITLE: Mine\nAccess: restricted\n"}},
                   false,
                   ""},
        ReportCase{"NoTitle",
                   {{"bag-info.txt", "Source-Organization: Miami\n"}},
                   false,
                   "Required field Title is missing from tag files bag-info.txt and "
                   "quarrow-info.txt.\n"},
        ReportCase{"LaterEmptyTitleFails",
                   {{"quarrow-info.txt", "Access: restricted\nTitle:\n"}},
                   false,
                   "Required field Title is missing from tag files bag-info.txt and "
                   "quarrow-info.txt.\n"},
        ReportCase{"OnlySha256ManifestIsStillVerified",
                   {{"manifest-md5.txt", nullptr},
                    {"manifest-sha256.txt",
                     "0000000000000000000000000000000000000000000000000000000000000000"
                     " data/a.txt\n"}},
                   false,
                   " Bag is missing manifest-md5.txt file.\n"
                   "The following checksums could not be verified:\n"
                   "  File checksum "
                   "0000000000000000000000000000000000000000000000000000000000000000"
                   " is not valid for data/a.txt:"
                   "f111eacca604103f6410cb3d6997d743fe5a5fff733b684863dda8bc661de87c.\n"},
        ReportCase{"SeveralProblemsInOrder",
                   {{"bag-info.txt", "Source-Organization: Miami\n"},
                    {"quarrow-info.txt", "Access: public\n"},
                    {"data/a.txt", "Changed after the manifest was made.\n"}},
                   false,
                   "In tag file, access (rights) value 'public' is not valid.\n"
                   "Required field Title is missing from tag files bag-info.txt and "
                   "quarrow-info.txt.\n"
                   "The following checksums could not be verified:\n"
                   "  File checksum 46fd009f2bb03a7ee0af6caaddcd1850 is not valid for "
                   "data/a.txt:5b5dcb3a593dcb1eb3bf8fd660716d5b.\n"}),
    [](const ::testing::TestParamInfo<ReportCase>& p) { return std::string(p.param.name); });

TEST(ReadBagTest, ChecksumMismatchLinesNameTheFileAndBothSums) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  // Taken before the content changes, since this is the sum the manifest goes on listing.
  const std::string listed = Md5Hex(files["data/a.txt"]);
  files["data/a.txt"] = "Changed after the manifest was made.\n";
  WriteBagDir(tmp / "miami.my_bag", files);

  BagReadResult result = ReadBag(tmp / "miami.my_bag");

  EXPECT_EQ(result.ErrorMessage, "The following checksums could not be verified:\n  File checksum " +
                                     listed + " is not valid for data/a.txt:" +
                                     Md5Hex(files["data/a.txt"]) + ".\n");
  ASSERT_EQ(result.ChecksumErrors.size(), 1u);
}

// One missing file yields two problems: a mismatch whose computed sum is empty, hence nothing
// after the colon, and then the error from opening it. ChecksumErrors therefore holds two entries
// for one manifest line.
TEST(ReadBagTest, ListedFileThatIsGoneGivesMismatchThenOpenError) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  // Appended, so the good entries still verify and add no lines of their own.
  files["manifest-md5.txt"] += "00112233445566778899aabbccddeeff data/gone.txt\n";
  WriteBagDir(tmp / "miami.my_bag", files);

  BagReadResult result = ReadBag(tmp / "miami.my_bag");

  EXPECT_EQ(result.ErrorMessage,
            "The following checksums could not be verified:\n"
            "  File checksum 00112233445566778899aabbccddeeff is not valid for data/gone.txt:.\n"
            "  open " +
                (tmp / "miami.my_bag/data/gone.txt") + ": No such file or directory.\n");
  EXPECT_EQ(result.ChecksumErrors.size(), 2u);
}

// A manifest or tag file read only in part could hide anything behind the
// point where the reading stopped: each of these bags passed once.
TEST(ReadBagTest, FilesThatCannotBeReadWholeFailTheBag) {
  // Longer than the 65535 bytes a line may have.
  const std::string longLine(70000, 'x');
  BagFiles files = GoodBagFiles();
  files["data/tampered.txt"] = "changed";
  std::string behindLongLine = Md5Hex(files["data/a.txt"]) + " data/a.txt\n" + longLine + "\n" +
                               Md5Hex("original") + " data/tampered.txt\n" +
                               Md5Hex("gone") + " data/gone.txt\n";
  std::string crOnly;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "data/f" + std::to_string(i) + ".txt";
    files[name] = std::to_string(i);
    crOnly += Md5Hex(i == 1234 ? "tampered" : std::to_string(i)) + " " + name + "\r";
  }
  struct Case {
    std::string file;
    std::string content;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {"manifest-md5.txt", behindLongLine, "line 2 is longer than 65535 bytes"},
           {"manifest-md5.txt", crOnly, "line 1 is longer than 65535 bytes"},
           {"quarrow-info.txt",
            "Access: Institution\nNote: " + std::string(10 << 20, 'n') + "\nAccess: public\n",
            "line 2 is longer than 65535 bytes"},
       }) {
    // A copy for each case, so that one case's broken file does not carry over into the next.
    BagFiles bag = files;
    bag[c.file] = c.content;
    TempDir tmp;
    WriteBagDir(tmp / "miami.my_bag", bag);
    // Only this part is compared, as the rest of the report differs from case to case.
    EXPECT_THAT(ReadBag(tmp / "miami.my_bag").ErrorMessage,
                HasSubstr("The following tag files or manifests could not be read whole:\n  " +
                          c.file + " could not be read whole: " + c.problem + ".\n"))
        << c.file;
  }
}

// Only regular files are read as tag files: a FIFO in the place of one is
// a problem of the bag, and never opened in a way that could block.
TEST(ReadBagTest, TagFileThatIsNoRegularFileFailsWithoutBlocking) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  files.erase("bag-info.txt");
  files.erase("quarrow-info.txt");
  WriteBagDir(tmp / "miami.my_bag", files);
  // The file map holds only text contents, so the FIFO and the link are made once the directory
  // exists.
  ASSERT_EQ(mkfifo((tmp / "miami.my_bag/bag-info.txt").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/etc/passwd", (tmp / "miami.my_bag/quarrow-info.txt").c_str()), 0);

  // The tag step stops at bag-info.txt, but quarrow-info.txt gets its line too, because the read
  // problems come from the library and not from that step. It is not reported as missing: that
  // check looks only for the name in the listing, and the link has it.
  EXPECT_EQ(ReadBag(tmp / "miami.my_bag").ErrorMessage,
            "Error reading tags from bag: Unable to find tagfile bag-info.txt"
            "The following tag files or manifests could not be read whole:\n"
            "  bag-info.txt could not be read whole: open " +
                (tmp / "miami.my_bag/bag-info.txt") +
                ": not a regular file (a FIFO).\n"
                "  quarrow-info.txt could not be read whole: open " +
                (tmp / "miami.my_bag/quarrow-info.txt") + ": a symbolic link leads out of " +
                (tmp / "miami.my_bag") + ".\n");
}

TEST(ReadBagTest, EmptyDataDirectoryIsReported) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  files.erase("data/a.txt");
  files.erase("data/sub/b.txt");
  // Emptied, not erased: entries for the removed files would add checksum problems, and with no
  // manifest at all the bag could not be opened.
  files["manifest-md5.txt"] = "";
  WriteBagDir(tmp / "miami.my_bag", files);
  // The directory must be made by hand, since no file under data/ is left to bring it about.
  // Without it the library refuses the bag, as miami.no_data shows in the next test.
  ASSERT_FALSE(fs::MkdirAll(tmp / "miami.my_bag/data/sub", 0755).failed());

  EXPECT_EQ(ReadBag(tmp / "miami.my_bag").ErrorMessage,
            " Bag's data directory is missing or empty.\n");
}

// When the library cannot open the bag, readBag returns before the tag step and the listing, so
// the report is that one error and Files and Tags stay empty.
TEST(ReadBagTest, LibraryFailuresEndTheReadingEarly) {
  TempDir tmp;
  BagFiles noManifest = GoodBagFiles();
  // No manifest of any algorithm is left. With another one present the bag would open and only
  // lack manifest-md5.txt, as in OnlySha256ManifestIsStillVerified.
  noManifest.erase("manifest-md5.txt");
  WriteBagDir(tmp / "miami.no_manifest", noManifest);
  BagFiles noData = GoodBagFiles();
  noData.erase("data/a.txt");
  noData.erase("data/sub/b.txt");
  WriteBagDir(tmp / "miami.no_data", noData);
  testing::WriteTextFile(tmp / "miami.plain_file", "not a bag\n");

  BagReadResult result = ReadBag(tmp / "miami.no_manifest");
  EXPECT_EQ(result.ErrorMessage, "Error unpacking bag: Unable to parse a manifest");
  EXPECT_TRUE(result.Files.empty());
  EXPECT_TRUE(result.Tags.empty());

  EXPECT_THAT(ReadBag(tmp / "miami.no_data").ErrorMessage,
              StartsWith("Error unpacking bag: Payload directory does not exist! Returned: "));
  EXPECT_EQ(ReadBag(tmp / "miami.plain_file").ErrorMessage,
            "Error unpacking bag: " + (tmp / "miami.plain_file") + " is not a directory.");
  EXPECT_THAT(ReadBag(tmp / "miami.missing").ErrorMessage,
              HasSubstr("No such file or directory"));
}

// Needs no bag on disk, as TagValue searches only Tags. The first match counts here, whereas the
// profile's Title check goes by the last one.
TEST(ReadBagTest, TagValueReturnsTheFirstMatchingTag) {
  BagReadResult result;
  result.Tags = {{"Other", "x"}, {"TITLE", "First"}, {"title", "Second"}};
  EXPECT_EQ(result.TagValue("Title"), "First");
}

}  // namespace
}  // namespace qrw
