/*
 * Checks the validator end to end, mostly against real bags and tar files written into a temporary
 * directory. The usual path is to build a map of good bag files, spoil one thing in it, write it
 * as a directory or a tar file, and compare the text of Failure with the expected reason.
 * MakeValidator and Reason carry that path; tests that also need the tar or bag results keep the
 * Validator itself. Many tests then list or snapshot the folder, because validation must leave the
 * disk as it found it. The name helpers work on text alone and are tested with paths that need not
 * exist.
 */
#include "core/validation/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/digest.h"
#include "testing/testbag.h"
#include "platform/filepath.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::BagEntries;
using testing::BagFiles;
using testing::GoodBagFiles;
using testing::ListDir;
using testing::SnapshotTree;
using testing::TempDir;
using testing::WriteBagDir;
using testing::WriteBagTar;
using testing::WriteTar;
using testing::WriteTextFile;
using tar::testing::TestEntry;

// A Sprintf format whose one argument is the last path element as the user gave it, so a tar
// file's name keeps its ".tar" in the message.
const char kBagNameMessage[] =
    "Bag name '%s' should start with your institution ID,\n"
    "followed by a period and the object name.\n"
    "For example, 'miami.my_archive.tar' for a tar file,\n"
    "or 'miami.my_archive' for a directory.";

// Uses EXPECT_TRUE because the ASSERT macros only work in functions that return void. The value is
// moved out, since a Validator holds unique_ptr members and cannot be copied.
Validator MakeValidator(const std::string& path) {
  Result<Validator> v = NewValidator(path);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return std::move(v).value();
}

// Validates `path` and returns the reason ("" for a pass).
std::string Reason(const std::string& path) {
  // A fresh Validator for each call: IsValid may run only once on an object, so calling Reason
  // twice on one path is fine.
  Validator v = MakeValidator(path);
  bool valid = v.IsValid();
  // Ties the verdict to the message in both directions: a pass must leave Failure empty, and a
  // refusal must say something.
  EXPECT_EQ(valid, v.Failure.message().empty()) << v.Failure.message();
  return v.Failure.message();
}

TEST(NewValidatorTest, MakesPathAbsoluteAndClean) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is joined to the working directory, and the doubled slash, the "." element and
  // the trailing slash all drop out.
  EXPECT_EQ(MakeValidator("bags//./miami.x/").PathToFile, filepath::Join(cwd, "bags/miami.x"));
  EXPECT_EQ(MakeValidator("/a/b/../miami.x.tar").PathToFile, "/a/miami.x.tar");
  Validator v = MakeValidator("/a/miami.x.tar");
  // Both results stay null until IsValid gets as far as reading, so callers must check them after
  // an early refusal.
  EXPECT_EQ(v.TarResult, nullptr);
  EXPECT_EQ(v.BagReadResult, nullptr);
  EXPECT_EQ(v.Failure.message(), "");
}

// The name helpers, for paths that need not exist.
struct NameCase {
  // Already absolute and clean, so NewValidator leaves it unchanged and the other fields can be
  // compared as plain text.
  std::string path;
  std::string untarred;
  std::string tarFileName;
  std::string domain;  // "" when InstitutionDomain fails
  bool looksMultipart;
  // Stricter than looksMultipart: it needs an institution ID as well as a proper suffix. A row
  // with looksMultipart true and this one false is a name that IsValid refuses as misnamed.
  bool validMultipart;
};

TEST(ValidatorNamesTest, Table) {
  // The near misses matter most. "x.b01of12" lacks the period before "of" and "x.bag01.of12" says
  // "bag", so both match only the loose pattern. "b01.of12" matches neither, because its "b01"
  // follows a slash and not a period, which makes "b01" the institution. The suffix test is
  // case-sensitive: "miami.x.TAR" keeps its ending and TarFileName adds ".tar" to it.
  const NameCase cases[] = {
      {"/b/miami.my_archive.tar", "/b/miami.my_archive", "miami.my_archive.tar", "miami", false,
       false},
      {"/b/miami.my_archive", "/b/miami.my_archive", "miami.my_archive.tar", "miami", false, false},
      {"/b/inst.edu.my_bag.tar", "/b/inst.edu.my_bag", "inst.edu.my_bag.tar", "inst.edu", false,
       false},
      {"/b/my_archive.tar", "/b/my_archive", "my_archive.tar", "", false, false},
      {"/b/miami.big.b01.of12.tar", "/b/miami.big.b01.of12", "miami.big.b01.of12.tar", "miami",
       true, true},
      {"/b/x.b1.of2.tar", "/b/x.b1.of2", "x.b1.of2.tar", "x", true, true},
      {"/b/x.b01.of12", "/b/x.b01.of12", "x.b01.of12.tar", "x", true, true},
      {"/b/x.bag01.of12.tar", "/b/x.bag01.of12", "x.bag01.of12.tar", "x", true, false},
      {"/b/x.b01of12.tar", "/b/x.b01of12", "x.b01of12.tar", "x", true, false},
      {"/b/x.bag3of4", "/b/x.bag3of4", "x.bag3of4.tar", "x", true, false},
      {"/b/b01.of12.tar", "/b/b01.of12", "b01.of12.tar", "b01", false, false},
      {"/b/miami.x.TAR", "/b/miami.x.TAR", "miami.x.TAR.tar", "miami", false, false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.path);
    Validator v = MakeValidator(c.path);
    EXPECT_EQ(v.UntarredDir(), c.untarred);
    EXPECT_EQ(v.TarFileName(), c.tarFileName);
    Result<std::string> domain = v.InstitutionDomain();
    // A failed lookup is folded into "", the value that the table uses for names without an
    // institution.
    EXPECT_EQ(domain.ok() ? domain.value() : "", c.domain);
    EXPECT_EQ(v.LooksLikeMultipart(), c.looksMultipart);
    EXPECT_EQ(v.IsValidMultipartName(), c.validMultipart);
  }
}

TEST(ValidatorNamesTest, EmptyPathIsRefused) {
  // Built directly, because NewValidator would make the path absolute and it would no longer be
  // empty.
  Validator v;
  EXPECT_EQ(v.InstitutionDomain().error().message(),
            "You must specify the tar file or directory to validate.");
  // Called on its own because IsValid stops at InstitutionDomain for an empty path and never
  // reaches the same check in FileType.
  auto [type, err] = v.FileType();
  EXPECT_EQ(type, FileTypeOther);
  EXPECT_EQ(err.message(), "You must specify the tar file or directory to validate.");
  EXPECT_FALSE(v.IsValid());
  EXPECT_EQ(v.Failure.message(), "You must specify the tar file or directory to validate.");
}

TEST(ValidatorTest, FileTypes) {
  TempDir tmp;
  // A directory with a tar file's name: FileType looks at the mode before the suffix, so it must
  // count as a directory.
  ASSERT_FALSE(fs::MkdirAll(tmp / "miami.dir.tar", 0755).failed());
  WriteTextFile(tmp / "miami.file.tar", "");
  WriteTextFile(tmp / "miami.file.zip", "");

  EXPECT_EQ(MakeValidator(tmp / "miami.dir.tar").FileType().first, FileTypeDirectory);
  // The file is empty, yet it counts as a tar: FileType goes by the name and reads no content.
  // Whether it really is a tar shows only when it is streamed.
  EXPECT_EQ(MakeValidator(tmp / "miami.file.tar").FileType().first, FileTypeTar);
  auto [type, err] = MakeValidator(tmp / "miami.file.zip").FileType();
  EXPECT_EQ(type, FileTypeOther);
  EXPECT_EQ(err.message(),
            "Bag '" + (tmp / "miami.file.zip") + "' must be either a tar file or a directory");
  auto [missingType, missingErr] = MakeValidator(tmp / "miami.gone").FileType();
  EXPECT_EQ(missingType, FileTypeOther);
  EXPECT_EQ(missingErr.message(), "open " + (tmp / "miami.gone") + ": No such file or directory");
}

// Verdicts before anything is read: the name steps and the type step.
TEST(ValidatorTest, NameAndTypeFailures) {
  TempDir tmp;
  // The contents are good, so only the name can be the cause of the refusal. It has no period and
  // therefore no institution ID.
  WriteBagDir(tmp / "my_archive", GoodBagFiles());
  WriteTextFile(tmp / "miami.bag.zip", "zip");

  EXPECT_EQ(Reason(tmp / "my_archive"), Sprintf(kBagNameMessage, "my_archive"));
  EXPECT_EQ(Reason(tmp / "my_archive.tar"), Sprintf(kBagNameMessage, "my_archive.tar"));
  // Refused before the file is even opened: these do not exist.
  EXPECT_EQ(Reason(tmp / "miami.bag.b01of12.tar"), kMisnamedMultipartMessage);
  EXPECT_EQ(Reason(tmp / "miami.bag.bag01.of12.tar"), kMisnamedMultipartMessage);
  // This name passes both name steps, so the reason comes from FileType, where opening the file
  // fails.
  EXPECT_EQ(Reason(tmp / "miami.nothere.tar"),
            "open " + (tmp / "miami.nothere.tar") + ": No such file or directory");
  EXPECT_EQ(Reason(tmp / "miami.bag.zip"),
            "Bag '" + (tmp / "miami.bag.zip") + "' must be either a tar file or a directory");
}

TEST(ValidatorTest, GoodBagDirectoryPasses) {
  TempDir tmp;
  WriteBagDir(tmp / "miami.my_archive", GoodBagFiles());
  // Taken after the bag is written and before validation, to be compared with the tree at the end.
  const auto before = SnapshotTree(tmp.path());

  // The trailing slash is cleaned away, which is why the Path checked below has none.
  Validator v = MakeValidator(tmp / "miami.my_archive/");
  EXPECT_TRUE(v.IsValid()) << v.Failure.message();
  EXPECT_EQ(v.TarResult, nullptr);
  ASSERT_NE(v.BagReadResult, nullptr);
  EXPECT_EQ(v.BagReadResult->Path, tmp / "miami.my_archive");
  EXPECT_EQ(v.BagReadResult->TagValue("Title"), "My Bag");
  EXPECT_EQ(SnapshotTree(tmp.path()), before);
}

TEST(ValidatorTest, DirectoryNamedLikeTarIsReadWithoutTheSuffix) {
  TempDir tmp;
  // Left empty on purpose. FileType sees a directory, but the bag is read at UntarredDir, which is
  // the sibling "miami.thing". The pass can only come from there, since an empty folder is no bag.
  ASSERT_FALSE(fs::MkdirAll(tmp / "miami.thing.tar", 0755).failed());
  WriteBagDir(tmp / "miami.thing", GoodBagFiles());
  EXPECT_EQ(Reason(tmp / "miami.thing.tar"), "");
}

TEST(ValidatorTest, GoodTarPassesAndLeavesNothingBehind) {
  TempDir tmp;
  WriteBagTar(tmp / "miami.my_archive.tar", "miami.my_archive", GoodBagFiles());
  // A proper multipart name, which matches the loose pattern too and must still get past the
  // misnamed check.
  WriteBagTar(tmp / "miami.big.b01.of12.tar", "miami.big.b01.of12", GoodBagFiles());

  Validator v = MakeValidator(tmp / "miami.my_archive.tar");
  EXPECT_TRUE(v.IsValid()) << v.Failure.message();
  ASSERT_NE(v.TarResult, nullptr);
  EXPECT_EQ(v.TarResult->ErrorMessage, "");
  EXPECT_THAT(v.TarResult->Warnings, ::testing::IsEmpty());
  ASSERT_NE(v.BagReadResult, nullptr);
  EXPECT_EQ(v.BagReadResult->Files.size(), 6u);
  EXPECT_EQ(Reason(tmp / "miami.big.b01.of12.tar"), "");

  // Only the two tar files may be there: no folder named after either bag and no temporary
  // directory.
  EXPECT_THAT(ListDir(tmp.path()), ElementsAre("miami.big.b01.of12.tar", "miami.my_archive.tar"));
}

// Unpacking failures: the reason, and nothing left beside the tar file.
struct TarFailureCase {
  // Becomes part of the test's name, so it may hold only letters and digits and must be unique in
  // the suite.
  const char* name;
  std::vector<TestEntry> entries;  // empty: `raw` is written instead
  std::string raw;
  // An empty string matches any reason. Rows that leave both ends empty check only that the bag
  // fails and that nothing is left on disk.
  std::string reasonStart;  // the reason starts with this ...
  std::string reasonEnd;    // ... and ends with this
};

class TarFailureTest : public ::testing::TestWithParam<TarFailureCase> {};

TEST_P(TarFailureTest, FailsAndLeavesNothing) {
  const TarFailureCase& c = GetParam();
  TempDir tmp;
  // The tar lies one level down so that an escape can be seen.
  // "miami.my_archive/../../escaped.txt", unpacked beside the tar file, would land directly in the
  // temporary directory, which is listed at the end.
  const std::string dir = tmp / "bags";
  const std::string tarPath = dir + "/miami.my_archive.tar";
  if (c.entries.empty()) {
    WriteTextFile(tarPath, c.raw);
  } else {
    ASSERT_FALSE(fs::MkdirAll(dir, 0755).failed());
    WriteTar(tarPath, c.entries);
  }

  Validator v = MakeValidator(tarPath);
  EXPECT_FALSE(v.IsValid());
  EXPECT_THAT(v.Failure.message(), StartsWith(c.reasonStart));
  EXPECT_THAT(v.Failure.message(), ::testing::EndsWith(c.reasonEnd));
  // The private unpacking directory never shows in a message.
  EXPECT_THAT(v.Failure.message(), Not(HasSubstr(".qrw_validate")));
  EXPECT_THAT(ListDir(dir), ElementsAre("miami.my_archive.tar"));
  EXPECT_THAT(ListDir(tmp.path()), ElementsAre("bags"));
}

std::vector<TestEntry> WithTop(const std::string& top) { return BagEntries(top, GoodBagFiles()); }

std::vector<TestEntry> GoodWithExtra(TestEntry extra) {
  std::vector<TestEntry> entries = WithTop("miami.my_archive");
  // Goes in second place, so the first entry of the archive stays first and the top folder check
  // still sees the right name. The extra entry is then met before the rest of the bag.
  entries.insert(entries.begin() + 1, std::move(extra));
  return entries;
}

std::vector<TestEntry> NoDirectoryEntries(const std::string& top) {
  std::vector<TestEntry> entries;
  for (const TestEntry& e : WithTop(top)) {
    // Type '5' marks a directory. Without such entries the top folder check has no name to compare
    // with the tar file's.
    if (e.type != '5') {
      entries.push_back(e);
    }
  }
  return entries;
}

// Rows differ in the step that fails. 2048 bytes of 'x' fail at the first header. A file of no
// bytes reads as an archive without entries, so the failure comes later, when no bag folder is
// found. The next rows fail the top folder check, which quotes the folder it found. Where a
// message holds the temporary path in its middle, only its start and end are compared.
INSTANTIATE_TEST_SUITE_P(
    Unpacking, TarFailureTest,
    ::testing::Values(
        TarFailureCase{"NotATarFile", {}, std::string(2048, 'x'), "Error reading tar file header: ",
                       ". Either this is not a tar file, or the file is corrupt."},
        TarFailureCase{"EmptyFileHasNoBag", {}, "", "Error unpacking bag: ",
                       "/bags/miami.my_archive: No such file or directory"},
        TarFailureCase{"WrongTopFolder", WithTop("my_archive"),
                       "",
                       "Bag 'miami.my_archive.tar' should untar to a folder named "
                       "'miami.my_archive', but it untars to 'my_archive'. Please repackage this "
                       "bag and try again.",
                       ""},
        TarFailureCase{"DotSlashNames", WithTop("./miami.my_archive"), "",
                       "Bag 'miami.my_archive.tar' should untar to a folder named "
                       "'miami.my_archive', but it untars to '.miami.my_archive/'.",
                       ""},
        TarFailureCase{"FirstDirectoryIsData",
                       {TestEntry("miami.my_archive/data/", '5'),
                        TestEntry("miami.my_archive/data/a.txt", '0', "a")},
                       "",
                       "Bag 'miami.my_archive.tar' should untar to a folder named "
                       "'miami.my_archive', but it untars to 'miami.my_archivedata/'.",
                       ""},
        // Without directory entries the check never runs; the files land in
        // another folder, and there is no bag under the expected name.
        TarFailureCase{"OtherFolderWithoutDirectoryEntries", NoDirectoryEntries("other"), "",
                       "Error unpacking bag: ",
                       "/bags/miami.my_archive: No such file or directory"},
        TarFailureCase{"DotDotEntryIsRefused",
                       GoodWithExtra(TestEntry("miami.my_archive/../../escaped.txt", '0', "x")),
                       "", "", ""},
        TarFailureCase{"LeadingDotDotIsRefused",
                       GoodWithExtra(TestEntry("../escaped.txt", '0', "x")), "", "", ""}),
    [](const ::testing::TestParamInfo<TarFailureCase>& p) {
      // Without this function the cases would be known by their index and not by their name.
      return std::string(p.param.name);
    });

// The table rows for such entries leave the reason open; this pins that it quotes the entry's name
// as it stands in the archive, not a cleaned path.
TEST(ValidatorTest, DotDotRefusalNamesTheEntry) {
  TempDir tmp;
  WriteTar(tmp / "miami.my_archive.tar",
           GoodWithExtra(TestEntry("miami.my_archive/../../escaped.txt", '0', "x")));
  EXPECT_THAT(Reason(tmp / "miami.my_archive.tar"),
              HasSubstr("miami.my_archive/../../escaped.txt"));
}

TEST(ValidatorTest, ProfileFailuresOfTarredBags) {
  TempDir tmp;
  BagFiles noManifest = GoodBagFiles();
  noManifest.erase("manifest-md5.txt");
  WriteBagTar(tmp / "miami.no_manifest.tar", "miami.no_manifest", noManifest);
  BagFiles noData = GoodBagFiles();
  // Both payload files must go, so that nothing in the tar implies a data folder. The manifest
  // still lists them, but IsValid replaces the whole report with one short line when the payload
  // directory is missing.
  noData.erase("data/a.txt");
  noData.erase("data/sub/b.txt");
  WriteBagTar(tmp / "miami.no_data.tar", "miami.no_data", noData);
  BagFiles several = GoodBagFiles();
  several.erase("quarrow-info.txt");
  // The manifest keeps the checksum of the old text. Together with the missing tag file this gives
  // two unrelated problems, and the report must hold both.
  several["data/a.txt"] = "Changed after the manifest was made.\n";
  WriteBagTar(tmp / "miami.several.tar", "miami.several", several);

  EXPECT_EQ(Reason(tmp / "miami.no_manifest.tar"),
            "Required checksum file manifest-md5.txt is missing.");
  EXPECT_EQ(Reason(tmp / "miami.no_data.tar"),
            "Bag is missing the data directory, which should contain the payload files.");
  EXPECT_EQ(Reason(tmp / "miami.several.tar"),
            "Error reading tags from bag: Unable to find tagfile quarrow-info.txt"
            " Bag is missing quarrow-info.txt file.\n"
            "The following checksums could not be verified:\n"
            "  File checksum 46fd009f2bb03a7ee0af6caaddcd1850 is not valid for "
            "data/a.txt:5b5dcb3a593dcb1eb3bf8fd660716d5b.\n");
  EXPECT_THAT(ListDir(tmp.path()),
              ElementsAre("miami.no_data.tar", "miami.no_manifest.tar", "miami.several.tar"));
}

TEST(ValidatorTest, SymbolicLinkIsSkippedWithAWarning) {
  TempDir tmp;
  WriteTar(tmp / "miami.my_archive.tar",
           GoodWithExtra(TestEntry("miami.my_archive/data/link", '2', "", "/etc/passwd")));

  // The link is never created and the manifest does not list it, so the bag is still complete and
  // valid; the only trace is the warning in TarResult.
  Validator v = MakeValidator(tmp / "miami.my_archive.tar");
  EXPECT_TRUE(v.IsValid()) << v.Failure.message();
  ASSERT_NE(v.TarResult, nullptr);
  EXPECT_THAT(v.TarResult->Warnings,
              ElementsAre("Ignoring item miami.my_archive/data/link of type 2 because it's "
                          "neither a file nor a directory"));
  EXPECT_THAT(v.BagReadResult->Files, Not(::testing::Contains("data/link")));
  EXPECT_THAT(ListDir(tmp.path()), ElementsAre("miami.my_archive.tar"));
}

// An entry 50,000 folders deep once overflowed the stack while its folders
// were made, leaving the private directory behind; now it fails the bag.
TEST(ValidatorTest, VeryDeepEntryFailsAndLeavesNothing) {
  TempDir tmp;
  std::string deep = "miami.deep/data/";
  // Adds 100,000 bytes to the path, far beyond what the system accepts for a file name.
  for (int i = 0; i < 50000; ++i) {
    deep += "a/";
  }
  WriteTar(tmp / "miami.deep.tar", {TestEntry("miami.deep/", '5'), TestEntry(deep + "f", '0', "x")});
  // The reason names the place beside the tar file where the entry would have gone, although
  // nothing is written there.
  EXPECT_THAT(Reason(tmp / "miami.deep.tar"),
              ::testing::AllOf(StartsWith("Could not create destination file '" + (tmp / deep)),
                               ::testing::EndsWith(": File name too long")));
  EXPECT_THAT(ListDir(tmp.path()), ElementsAre("miami.deep.tar"));
}

// In a bag directory only regular files inside the bag are read: a link to
// a system file, a link to the zero device and a FIFO, all listed in the
// manifest, fail the bag, and nothing of the system file shows.
TEST(ValidatorTest, BagDirectoryReadsOnlyRegularFilesInsideIt) {
  TempDir tmp;
  const std::string bag = tmp / "miami.links";
  BagFiles files = GoodBagFiles();
  const std::string secret = "root:x:0:0:root:/root:/bin/bash\n";
  WriteTextFile(tmp / "passwd", secret);
  for (const char* name : {"data/passwd", "data/zero", "data/fifo"}) {
    // All three are listed with the checksum of empty content. If an unreadable file were taken
    // for an empty one, the checksums would match and the bag would pass. The names go only into
    // the manifest, which leaves them free for the links and the FIFO made below.
    files["manifest-md5.txt"] += Md5Hex("") + " " + name + "\n";
  }
  WriteBagDir(bag, files);
  // The target exists and is readable but lies beside the bag, so the refusal is about leaving the
  // bag and not about a missing file.
  ASSERT_EQ(symlink((tmp / "passwd").c_str(), (bag + "/data/passwd").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (bag + "/data/zero").c_str()), 0);
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((bag + "/data/fifo").c_str(), 0600), 0);

  const std::string mismatch = "  File checksum " + Md5Hex("") + " is not valid for ";
  // The order is by path (fifo, passwd, zero), not that of the manifest. Nothing follows the colon
  // in each mismatch because no digest was computed; the line after it gives the cause.
  EXPECT_EQ(Reason(bag), "The following checksums could not be verified:\n" + mismatch +
                             "data/fifo:.\n  open " + bag +
                             "/data/fifo: not a regular file (a FIFO).\n" + mismatch +
                             "data/passwd:.\n  open " + bag +
                             "/data/passwd: a symbolic link leads out of " + bag + ".\n" +
                             mismatch + "data/zero:.\n  open " + bag +
                             "/data/zero: a symbolic link leads out of " + bag + ".\n");
  // A digest would also tell something of the file's content, so it must not show either.
  EXPECT_THAT(Reason(bag), Not(HasSubstr(Md5Hex(secret))));
}

// A folder beside the tar file that bears the bag's name belongs to the
// user: validation neither reads, writes nor removes it.
TEST(ValidatorTest, ExistingSiblingDirectoryIsLeftExactlyAsItWas) {
  TempDir tmp;
  // The sibling is a broken bag whose files collide with the tar's.
  BagFiles sibling = GoodBagFiles();
  // The changed file and the missing manifest make the sibling fail on its own, so the pass
  // expected below proves that only the tar was read.
  sibling["bagit.txt"] = "The user's own bagit.txt\n";
  sibling.erase("manifest-md5.txt");
  sibling["keep.txt"] = "keep me\n";
  WriteBagDir(tmp / "miami.my_archive", sibling);
  // A dangling link, so that the snapshot also covers an entry that cannot be followed.
  ASSERT_EQ(symlink("/nonexistent", (tmp / "miami.my_archive/link").c_str()), 0);
  WriteBagTar(tmp / "miami.my_archive.tar", "miami.my_archive", GoodBagFiles());
  BagFiles broken = GoodBagFiles();
  broken.erase("quarrow-info.txt");
  // The opposite pair: a good folder beside a broken tar. Reading the folder by mistake would turn
  // the expected failure into a pass.
  WriteBagDir(tmp / "miami.other", GoodBagFiles());
  WriteBagTar(tmp / "miami.other.tar", "miami.other", broken);
  const auto before = SnapshotTree(tmp / "miami.my_archive");
  const auto otherBefore = SnapshotTree(tmp / "miami.other");

  // The verdicts are those of the tar files' contents, not of the siblings.
  EXPECT_EQ(Reason(tmp / "miami.my_archive.tar"), "");
  EXPECT_THAT(Reason(tmp / "miami.other.tar"),
              HasSubstr(" Bag is missing quarrow-info.txt file.\n"));

  EXPECT_EQ(SnapshotTree(tmp / "miami.my_archive"), before);
  EXPECT_EQ(SnapshotTree(tmp / "miami.other"), otherBefore);
  EXPECT_THAT(ListDir(tmp.path()), ElementsAre("miami.my_archive", "miami.my_archive.tar",
                                               "miami.other", "miami.other.tar"));
}

// A manifest of thousands of missing files gives a report of two lines per
// file, in byte-wise order of the paths, held and moved whole; the same
// text for the bag as a directory and as a tar file.
TEST(ValidatorTest, ReportOfManyMissingFilesIsExact) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  std::string manifest = files["manifest-md5.txt"];
  std::map<std::string, std::string> listed;  // path -> checksum, sorted
  for (int i = 1999; i >= 0; --i) {            // written out of order
    // Four digits with leading zeros make byte-wise order the same as numeric order, so the sorted
    // map gives the order of the report.
    const std::string path = Sprintf("data/missing/f%04d.bin", i);
    // Hashing the path is a cheap way to give each file its own well-formed checksum; the files
    // themselves are never made.
    listed[path] = Md5Hex(path);
    manifest += listed[path] + " " + path + "\n";
  }
  manifest += "0123456789abcdef0123456789ABCDEF data/missing/f0007.bin\n";  // a later line wins
  // Overwrites the map entry, so the file is still expected once, now with the later checksum and
  // its mixed case kept.
  listed["data/missing/f0007.bin"] = "0123456789abcdef0123456789ABCDEF";
  files["manifest-md5.txt"] = manifest;
  // Must be taken before the content is changed on the next line, since the manifest holds the
  // checksum of the original text.
  const std::string listedB = Md5Hex(files["data/sub/b.txt"]);
  files["data/sub/b.txt"] = "tampered\n";

  // Builds the report for a bag at bagDir: two lines for each of the 2000 missing files, then one
  // for the changed file. That one comes last because "data/sub" sorts after "data/missing", and
  // it has no "open" line because the file was read and has a digest to show.
  auto expected = [&](const std::string& bagDir) {
    std::string report = "The following checksums could not be verified:\n";
    for (const auto& [path, sum] : listed) {
      report += "  File checksum " + sum + " is not valid for " + path + ":.\n";
      report += "  open " + bagDir + "/" + path + ": No such file or directory.\n";
    }
    report += "  File checksum " + listedB + " is not valid for data/sub/b.txt:" +
              Md5Hex("tampered\n") + ".\n";
    return report;
  };
  WriteBagDir(tmp / "miami.many_missing", files);
  WriteBagTar(tmp / "miami.many_missing_tar.tar", "miami.many_missing_tar", files);
  EXPECT_EQ(Reason(tmp / "miami.many_missing"), expected(tmp / "miami.many_missing"));
  // The paths in this report lie in a folder beside the tar that never existed on disk; the image
  // only reports them as if it did.
  EXPECT_EQ(Reason(tmp / "miami.many_missing_tar.tar"), expected(tmp / "miami.many_missing_tar"));
}

// After a failed check the bag read result stays readable: its report (the
// reason) and its checksum problems, for a tar file and a directory alike;
// a caller that reads only the reason has the report moved to it instead.
TEST(ValidatorTest, ReadResultStaysReadableAfterAFailure) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  files["data/a.txt"] = "Changed after the manifest was made.\n";
  WriteBagDir(tmp / "miami.changed", files);
  WriteBagTar(tmp / "miami.changed_tar.tar", "miami.changed_tar", files);
  const std::string mismatch = "File checksum 46fd009f2bb03a7ee0af6caaddcd1850 is not valid for "
                               "data/a.txt:5b5dcb3a593dcb1eb3bf8fd660716d5b";
  for (const std::string& path : {tmp / "miami.changed", tmp / "miami.changed_tar.tar"}) {
    SCOPED_TRACE(path);
    Validator v = MakeValidator(path);
    ASSERT_FALSE(v.IsValid());
    EXPECT_EQ(v.Failure.message(),
              "The following checksums could not be verified:\n  " + mismatch + ".\n");
    ASSERT_NE(v.BagReadResult, nullptr);
    // By default the report is copied into Failure, so both hold the same text.
    EXPECT_EQ(v.BagReadResult->ErrorMessage, v.Failure.message());
    ASSERT_EQ(v.BagReadResult->ChecksumErrors.size(), 1u);
    // The gathered error is the bare sentence; the indent, the final period and the line feed
    // belong to the report.
    EXPECT_EQ(v.BagReadResult->ChecksumErrors[0].message(), mismatch);

    Validator lean = MakeValidator(path);
    // Set before IsValid, which reads the flag while it runs, and on a new Validator because the
    // first one is used up.
    lean.ReportOnlyInFailure = true;
    ASSERT_FALSE(lean.IsValid());
    EXPECT_EQ(lean.Failure.message(), v.Failure.message());
    // The text was moved into Failure, so only one copy of the report is held.
    EXPECT_EQ(lean.BagReadResult->ErrorMessage, "");
    EXPECT_THAT(lean.BagReadResult->ChecksumErrors, IsEmpty());
  }
}

// Nothing is written while a tar file is checked: a bag in a folder that
// cannot be written to passes, and the folder is as it was.
TEST(ValidatorTest, BagInReadOnlyFolderPasses) {
  TempDir tmp;
  const std::string dir = tmp / "ro";
  ASSERT_FALSE(fs::MkdirAll(dir, 0755).failed());
  WriteBagTar(dir + "/miami.my_archive.tar", "miami.my_archive", GoodBagFiles());
  // Without write permission on the folder, creating anything beside the tar would fail. A
  // superuser is not held back by the mode, but the listing below would still show a stray file.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);

  EXPECT_EQ(Reason(dir + "/miami.my_archive.tar"), "");
  EXPECT_THAT(ListDir(dir), ElementsAre("miami.my_archive.tar"));
  // Write permission is needed again to delete the tar when the temporary tree is cleaned up. The
  // checks above do not end the test when they fail, so this line is still reached.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

}  // namespace
}  // namespace qrw
