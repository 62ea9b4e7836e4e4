/*
 * Runs the bag code against real directories and checks what reaches the caller (error texts, tag
 * files, manifest entries, file lists) as well as the bytes and modes left on disk. A test lays
 * out its tree first and opens it afterwards, since ReadBag looks for the manifest and starts its
 * payload walk while opening. The later tests then add files, save, and read the bag again to
 * compare. The last one starts a second process, because the logging decision depends on the
 * running program's own path.
 */
#include "bagit/bag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/re2.h"
#include "testing/bagit_test_util.h"

namespace qrw::bagit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::Messages;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The bag's path is only a name until a test writes below it, which the first check in
// ReadBagFailures relies on. dir_ must stay declared before bag_, whose initializer uses it.
class BagTest : public ::testing::Test {
 protected:
  // A small valid bag: bagit.txt, an MD5 manifest and two payload files.
  void MakeBag() {
    WriteFile(bag_ + "/bagit.txt", "BagIt-Version:  0.97\nTag-File-Character-Encoding:  UTF-8\n");
    WriteFile(bag_ + "/data/a.txt", "abc");
    WriteFile(bag_ + "/data/sub/b.txt", "b");
    WriteFile(bag_ + "/manifest-md5.txt",
              "900150983cd24fb0d6963f7d28e17f72 data/a.txt\n" + Md5Hex("b") + " data/sub/b.txt\n");
  }

  Bag Open(const std::vector<std::string>& tagfiles = {}, const std::string& manifest = "") {
    Result<Bag> bag = ReadBag(bag_, tagfiles, manifest);
    EXPECT_TRUE(bag.ok()) << bag.error().message();
    return std::move(bag).value();
  }

  // Returns "" when the bag opens after all, so the caller's comparison with the expected message
  // fails as well.
  std::string Fails(const std::string& manifest = "") {
    Result<Bag> bag = ReadBag(bag_, {}, manifest);
    EXPECT_FALSE(bag.ok());
    return bag.ok() ? "" : bag.error().message();
  }

  TempDir dir_;
  const std::string bag_ = dir_ / "bag";
};

TEST_F(BagTest, ReadBagFailures) {
  EXPECT_EQ(Fails(), "stat " + bag_ + ": No such file or directory");
  WriteFile(bag_, "not a bag");
  EXPECT_EQ(Fails(), bag_ + " is not a directory.");
  // The plain file has to go before a directory can be made under the same name.
  ASSERT_FALSE(fs::RemoveAll(bag_).failed());

  // The payload is looked up before any manifest, so a bag lacking both reports the payload.
  WriteFile(bag_ + "/bagit.txt", "");
  EXPECT_EQ(Fails(), "Payload directory does not exist! Returned: stat " + bag_ +
                         "/data: No such file or directory");
  WriteFile(bag_ + "/data/a.txt", "abc");
  EXPECT_EQ(Fails(), "Unable to parse a manifest");
  // Neither name counts as a manifest: "manifest-" must stand at the very start of the path
  // relative to the bag, and the payload is not searched.
  WriteFile(bag_ + "/tagmanifest-md5.txt", "");
  WriteFile(bag_ + "/data/manifest-md5.txt", "");
  EXPECT_EQ(Fails(), "Unable to parse a manifest");
  EXPECT_EQ(Fails("manifest-sha256.txt"), "Manifest 'manifest-sha256.txt' does not exist");
  // crc32 is not among the known algorithms. Named outright, its error fails ReadBag; found by the
  // search, it is passed over and Manifest stays unset. Both ways end in the same message.
  WriteFile(bag_ + "/manifest-crc32.txt", "");
  EXPECT_EQ(Fails("manifest-crc32.txt"), "Unable to parse a manifest");
  EXPECT_EQ(Fails(), "Unable to parse a manifest");
}

TEST_F(BagTest, FindManifestTakesTheFirstThatReads) {
  MakeBag();
  // Both manifests are readable, and "manifest-md5.txt" sorts before "manifest-sha256.txt", so the
  // search stops at the MD5 one.
  WriteFile(bag_ + "/manifest-sha256.txt", Sha256Hex("abc") + " data/a.txt\n");
  Bag bag = Open();
  EXPECT_EQ(bag.Manifest->Name(), bag_ + "/manifest-md5.txt");
  EXPECT_THAT(bag.Manifest->RunChecksums(), IsEmpty());

  // An MD5 manifest that cannot be opened is passed over.
  ASSERT_EQ(unlink((bag_ + "/manifest-md5.txt").c_str()), 0);
  // A dangling link is still an entry of the walk, so the search tries it, gets an error and moves
  // on to the next name.
  ASSERT_EQ(symlink("nowhere", (bag_ + "/manifest-md5.txt").c_str()), 0);
  Bag sha = Open();
  EXPECT_EQ(sha.Manifest->Name(), bag_ + "/manifest-sha256.txt");
  EXPECT_THAT(sha.Manifest->Data, ElementsAre(Pair("data/a.txt", Sha256Hex("abc"))));

  Bag named = Open({}, "manifest-sha256.txt");
  EXPECT_EQ(named.Manifest->Name(), bag_ + "/manifest-sha256.txt");
}

TEST_F(BagTest, TagFilesThatFailAreLeftOut) {
  MakeBag();
  // The bad middle line costs only itself: Title and Source are kept, which makes Source field 1
  // below.
  WriteFile(bag_ + "/bag-info.txt", "Title: My Bag\nnot a field\nSource: here\n");
  WriteFile(bag_ + "/info.dat", "A: 1\n");
  ::testing::internal::CaptureStderr();
  Bag bag = Open({"bagit.txt", "bag-info.txt", "quarrow-info.txt", "info.dat"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // only logged by another program

  EXPECT_THAT(bag.ListTagFiles(), UnorderedElementsAre("bagit.txt", "bag-info.txt"));
  Result<TagFile*> info = bag.BagInfo();
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info.value()->Data.Fields().size(), 2u);
  EXPECT_EQ(info.value()->Data.Fields()[1].Label(), "Source");
  EXPECT_EQ(bag.TagFile("bagit.txt").value()->Data.Fields()[0].Value(), "0.97");
  EXPECT_EQ(bag.TagFile("quarrow-info.txt").error().message(),
            "Unable to find tagfile quarrow-info.txt");
  EXPECT_EQ(bag.TagFile("info.dat").error().message(), "Unable to find tagfile info.dat");
  const Bag& const_bag = bag;
  EXPECT_TRUE(const_bag.TagFile("bagit.txt").ok());
  EXPECT_EQ(bag.Path(), bag_);
}

TEST_F(BagTest, ListFilesOrderAndWhatItLeavesOut) {
  MakeBag();
  // "data2" and "data.txt" share the payload's prefix. The directory data2 is left out by that
  // prefix though its file is listed, whereas the directory "tags" is listed itself.
  WriteFile(bag_ + "/data2/c.txt", "c");
  WriteFile(bag_ + "/data.txt", "");
  WriteFile(bag_ + "/Z", "");
  WriteFile(bag_ + "/tags/extra.txt", "");
  ASSERT_FALSE(fs::MkdirAll(bag_ + "/data/empty", 0777).failed());
  Bag bag = Open();
  // This call uses up the listing and payload walk begun while opening, so the second call below
  // takes the other branch. In walk order "data/a.txt" precedes "data.txt", although '.' sorts
  // before '/' bytewise; a plain string comparison would merge them wrongly.
  Result<std::vector<std::string>> files = bag.ListFiles();
  ASSERT_TRUE(files.ok());
  // The payload, walked apart from the rest, lies where one walk puts it.
  EXPECT_THAT(files.value(), ElementsAre("Z", "bagit.txt", "data/a.txt", "data/sub/b.txt",
                                         "data.txt", "data2/c.txt", "manifest-md5.txt", "tags",
                                         "tags/extra.txt"));
  EXPECT_EQ(bag.ListFiles().value(), files.value());  // walked afresh

  // The same through an unclean spelling of the bag path.
  Result<Bag> unclean = ReadBag(dir_.path() + "//bag/", {}, "");
  ASSERT_TRUE(unclean.ok());
  EXPECT_EQ(unclean->ListFiles().value(), files.value());
}

TEST_F(BagTest, AddFileAndAddDirRecordChecksums) {
  MakeBag();
  WriteFile(dir_ / "src/one.txt", "one");
  WriteFile(dir_ / "src/deep/two.txt", "two");
  Bag bag = Open();
  ASSERT_FALSE(bag.AddFile(dir_ / "src/one.txt", "x/y.txt").failed());
  EXPECT_EQ(bag.Manifest->Data["data/x/y.txt"], Md5Hex("one"));
  EXPECT_EQ(ReadFile(bag_ + "/data/x/y.txt"), "one");

  // A failed copy returns before SetEntry, so the manifest must equal this copy taken beforehand.
  auto before = bag.Manifest->Data;
  Error err = bag.AddFile(dir_ / "src/none.txt", "none.txt");
  EXPECT_EQ(err.message(), "open " + (dir_ / "src/none.txt") + ": No such file or directory");
  EXPECT_EQ(bag.Manifest->Data, before);

  ASSERT_EQ(symlink("nowhere", (dir_ / "src/broken").c_str()), 0);
  // Destinations are relative to the source folder, so src/deep/two.txt is recorded as
  // data/deep/two.txt. The broken link yields one error without stopping the other files.
  ErrorList errors = bag.AddDir(dir_ / "src");
  EXPECT_THAT(Messages(errors),
              ElementsAre("open " + (dir_ / "src/broken") + ": No such file or directory"));
  EXPECT_EQ(bag.Manifest->Data["data/deep/two.txt"], Md5Hex("two"));
  EXPECT_EQ(bag.Manifest->Data["data/one.txt"], Md5Hex("one"));
  EXPECT_EQ(bag.Manifest->Data["data/broken"], "");
  // The failed file's empty checksum stands for a file that is not there.
  EXPECT_THAT(Messages(bag.Manifest->RunChecksums()),
              ElementsAre("open " + bag_ + "/data/broken: No such file or directory"));
}

TEST_F(BagTest, SaveWritesTheBagItFileAndCarriesOnAfterFailures) {
  MakeBag();
  Bag bag = Open();
  // Open() loaded no tag files, so this adds a new one over the bagit.txt already on disk,
  // emptying it until Save writes the fields.
  Result<TagFile*> bagit = bag.createBagItFile();
  ASSERT_TRUE(bagit.ok()) << bagit.error().message();
  EXPECT_EQ(ReadFile(bag_ + "/bagit.txt"), "");  // written empty at once
  ASSERT_FALSE(bag.AddTagfile("tags/more-info.txt").failed());
  EXPECT_EQ(testing::PermissionBits(bag_ + "/tags"), testing::Umasked(0766));
  bag.TagFile("tags/more-info.txt").value()->Data.AddField(TagField("Title", "T"));
  // The name is refused before anything is stored in the bag, so the later Save does not try to
  // write it.
  EXPECT_EQ(bag.AddTagfile("tags/info.dat").message(),
            "Tagfiles must end in .txt and contain at least 1 letter.  Provided: info.dat");

  // The manifest's file cannot be written; the tag files still are, their
  // directories made again.
  ASSERT_FALSE(fs::RemoveAll(bag_ + "/tags").failed());
  ASSERT_EQ(unlink((bag_ + "/manifest-md5.txt").c_str()), 0);
  // A directory in the manifest's place makes opening it for writing fail even for root, which
  // permission bits would not.
  ASSERT_FALSE(fs::MkdirAll(bag_ + "/manifest-md5.txt", 0777).failed());
  ErrorList errors = bag.Save();
  EXPECT_THAT(Messages(errors),
              ElementsAre("open " + bag_ + "/manifest-md5.txt: Is a directory"));
  EXPECT_EQ(ReadFile(bag_ + "/bagit.txt"),
            "BagIt-Version:  0.97\nTag-File-Character-Encoding:  UTF-8\n");
  EXPECT_EQ(ReadFile(bag_ + "/tags/more-info.txt"), "Title:  T\n");
  EXPECT_EQ(testing::PermissionBits(bag_ + "/tags"), testing::Umasked(0766));

  ASSERT_FALSE(fs::RemoveAll(bag_ + "/manifest-md5.txt").failed());
  // The failed Save left the bag in memory intact, so a second one completes it.
  EXPECT_THAT(bag.Save(), IsEmpty());
  Bag reread = Open({"bagit.txt"});
  EXPECT_EQ(reread.Manifest->Data, bag.Manifest->Data);
  EXPECT_THAT(reread.Manifest->RunChecksums(), IsEmpty());
}

// Tag-file problems are logged only by a program whose path holds the word
// "kitforge": this test runs a copy of its own binary from such a path.
TEST_F(BagTest, LogsTagFileProblemsOnlyUnderKitforge) {
  // Only the command below sets this variable, so it marks the child process, which must exit here
  // or it would go on to start a child of its own.
  if (const char* child_bag = std::getenv("QRW_BAGIT_LOG_CHILD_BAG")) {
    // The bag goes before exit, which would skip its destructor (and the
    // join of its payload walk).
    const bool read = ReadBag(child_bag, {"bag-info.txt", "none.txt"}, "").ok();
    (void)fs::RemoveAll(dir_.path());  // exit skips the destructors
    std::exit(read ? 0 : 3);
  }
  MakeBag();
  WriteFile(bag_ + "/bag-info.txt", "Title: T\nnot a field\nalso bad\n");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero; the read above left one byte free for it.
  self[n] = '\0';
  ASSERT_FALSE(fs::MkdirAll(dir_ / "kitforge", 0777).failed());
  // This must be a real copy: /proc/self/exe resolves a symbolic link to its target, whose path
  // would lack the word. A new process is needed too, since the answer is kept in a static after
  // the first call.
  const std::string copy = dir_ / "kitforge/bagit_tests";
  {
    // The inner block closes both streams, so the copy is flushed and no longer open for writing
    // when it is executed.
    std::ifstream in(self, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::string log = dir_ / "stderr.txt";
  std::string command = "QRW_BAGIT_LOG_CHILD_BAG='" + bag_ + "' '" + copy +
                        "' --gtest_filter=BagTest.LogsTagFileProblemsOnlyUnderKitforge >/dev/null 2>'" +
                        log + "'";
  // Zero means the shell ran and the child read the bag: tag-file problems are logged but do not
  // fail ReadBag.
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(log);
  std::string text = ReadFile(log);
  // "2006/01/02 15:04:05 " and the problems of each tag file on one line.
  EXPECT_TRUE(re2::RE2::FullMatch(
      text,
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d While parsing tagfiles: \[Unable to parse tag data )"
      R"(from line: not a field Unable to parse tag data from line: also bad\]\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d While parsing tagfiles: \[open [^\]]*/none.txt: )"
      R"(No such file or directory\]\n)"))
      << text;
}

}  // namespace
}  // namespace qrw::bagit
