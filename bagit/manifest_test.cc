/*
 * Checks file hashing, manifest reading and writing, and the check of a bag's files against its
 * manifest, using real files below a temporary directory. The expected digests come either from
 * fixed hex strings or from hashing the same bytes in memory. Error texts are compared in nearly
 * all cases as whole strings, so a change of wording or of reporting order fails here. The tests
 * of the bag check share a fixture that lays out a small bag with a file beside it, fills a
 * manifest in memory and collects the problems that its check returns.
 */
#include "bagit/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testing/bagit_test_util.h"

namespace qrw::bagit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Messages;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Written out again here rather than taken from the code under test, so that a change to the
// message shows up as a failure.
const char kInvalidHash[] =
    "Invalid hash name %s:  Must be one of md5, sha1, sha256, sha512, sha224, sha284";

// Puts the name in place of the two characters "%s", exactly as the caller spelled it: "crc32"
// gives "Invalid hash name crc32:  Must be ...", and an empty name gives "Invalid hash name :
// Must be ...".
std::string InvalidHash(const std::string& name) {
  std::string text = kInvalidHash;
  return text.replace(text.find("%s"), 2, name);
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion needs a function returning void.
// A read that fails is recorded and yields "", which then also fails the caller's comparison. The
// algorithm must be a known one, since the lookup's value is used even after a failed expectation.
std::string Checksum(const std::string& path, const std::string& algo) {
  Result<HashFunc> hash = LookupHash(algo);
  EXPECT_TRUE(hash.ok()) << algo;
  // The first call takes the hash function out of the result, the second one calls it to make a
  // new engine.
  std::unique_ptr<Digest> engine = hash.value()();
  Result<std::string> sum = FileChecksum(path, *engine);
  EXPECT_TRUE(sum.ok()) << sum.error().message();
  return sum.ok() ? sum.value() : "";
}

// The names are in mixed case on purpose: the lookup must ignore case. "abc" is the usual
// published test message for these algorithms, so the digests do not depend on this library.
TEST(ChecksumTest, LookupHashNamesAndDigests) {
  TempDir dir;
  WriteFile(dir / "abc", "abc");
  WriteFile(dir / "empty", "");
  const struct {
    const char* name;
    const char* abc_digest;
  } cases[] = {
      {"MD5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"Sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {"sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checksum(dir / "abc", c.name), c.abc_digest) << c.name;
  }
  EXPECT_EQ(Checksum(dir / "empty", "md5"), "d41d8cd98f00b204e9800998ecf8427e");
  // Near misses are refused too: a hyphen inside the name is not skipped, and the empty name is an
  // error rather than a default.
  for (const char* bad : {"sha-256", "crc32", "sha284", ""}) {
    Result<HashFunc> hash = LookupHash(bad);
    ASSERT_FALSE(hash.ok()) << bad;
    EXPECT_EQ(hash.error().message(), InvalidHash(bad));
  }
}

TEST(ChecksumTest, FileChecksumStreamsLargeFilesAndReportsOpenErrors) {
  TempDir dir;
  std::string big;
  // Counting text ("0,1,2,...") does not repeat from block to block, so a block skipped, read
  // twice or hashed out of order changes the digest. The size goes past three blocks, so one read
  // cannot cover the file.
  for (int i = 0; big.size() < 3 * kChecksumBlockSize + 12345; ++i) {
    big += std::to_string(i) + ",";
  }
  WriteFile(dir / "big", big);
  EXPECT_EQ(Checksum(dir / "big", "md5"), Md5Hex(big));
  EXPECT_EQ(Checksum(dir / "big", "sha256"), Sha256Hex(big));

  // The engine is made directly because the Checksum helper would record the expected open error
  // as a test failure.
  Digest engine(DigestAlgorithm::kMd5);
  Result<std::string> missing = FileChecksum(dir / "none", engine);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": No such file or directory");
}

// Several digests of one file in one read, side by side for a large file,
// each equal to its own digest of the file.
TEST(ChecksumTest, FileChecksumsGivesEveryDigestOfOneRead) {
  TempDir dir;
  std::string large(kDigestPerThreadFrom + 12345, '\0');
  // The pattern repeats after 253 bytes (i = 36 gives 252, i = 37 gives 259 % 253 = 6). As 253 is
  // odd, blocks whose size is a power of two start at different points of it, so swapped blocks
  // would be noticed.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 253);
  // Empty input must still give the digest of nothing, and the large one lies past the size from
  // which digests get threads of their own.
  for (const std::string& content : {std::string(), std::string("abc"), large}) {
    WriteFile(dir / "f", content);
    Result<io::File> file = io::File::OpenRegular(dir / "f");
    ASSERT_TRUE(file.ok()) << file.error().message();
    Digest md5(DigestAlgorithm::kMd5), sha256(DigestAlgorithm::kSha256),
        sha512(DigestAlgorithm::kSha512);
    // The sums come back in the order of the engines passed in, which the comparison below relies
    // on.
    Result<std::vector<std::string>> sums = FileChecksums(file.value(), {&md5, &sha256, &sha512});
    ASSERT_TRUE(sums.ok()) << sums.error().message();
    Digest expected(DigestAlgorithm::kSha512);
    expected.Update(content);
    EXPECT_THAT(sums.value(), ElementsAre(Md5Hex(content), Sha256Hex(content),
                                          expected.FinishHex()))
        << content.size();
  }
}

// The size a file had when opened ends its reading early only when the
// reads reach it: a file that grew or shrank since is hashed as it now is.
TEST(ChecksumTest, FileChangedAfterOpeningIsHashedToItsEnd) {
  TempDir dir;
  // With these endings the file goes from 10 bytes at opening to 19 ("01234" and 14 more) or to 5.
  for (const std::string after : {"56789 and more", ""}) {
    WriteFile(dir / "f", "0123456789");
    Result<io::File> file = io::File::OpenRegular(dir / "f");
    ASSERT_TRUE(file.ok()) << file.error().message();
    // Makes sure that the size was noted before the rewrite; otherwise the test would not cover a
    // stale size.
    ASSERT_EQ(file->SizeAtOpen(), 10);
    WriteFile(dir / "f", "01234" + after);  // the same file, rewritten in place
    Digest engine(DigestAlgorithm::kMd5);
    Result<std::string> sum = FileChecksum(file.value(), engine);
    ASSERT_TRUE(sum.ok()) << sum.error().message();
    EXPECT_EQ(sum.value(), Md5Hex("01234" + after)) << after;
  }
}

TEST(ManifestTest, NewManifestNamesTheFile) {
  TempDir dir;
  ASSERT_FALSE(fs::MkdirAll(dir / "bag", 0777).failed());
  Result<Manifest> in_dir = NewManifest(dir / "bag", "SHA256");
  ASSERT_TRUE(in_dir.ok()) << in_dir.error().message();
  // Given a directory, the name is built from the algorithm in lower case: "SHA256" leads to
  // manifest-sha256.txt.
  EXPECT_EQ(in_dir->Name(), dir / "bag/manifest-sha256.txt");
  EXPECT_TRUE(in_dir->Data.empty());

  // Joined by hand to keep the "//./" in the path, which the manifest's name must no longer have.
  Result<Manifest> named = NewManifest(dir.path() + "/bag//./manifest-md5.txt", "md5");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->Name(), dir / "bag/manifest-md5.txt");

  // A directory whose own path holds "manifest-" is taken as the file.
  ASSERT_FALSE(fs::MkdirAll(dir / "manifest-bag", 0777).failed());
  EXPECT_EQ(NewManifest(dir / "manifest-bag", "md5")->Name(), dir / "manifest-bag");

  // The directory is checked before the algorithm.
  Result<Manifest> missing = NewManifest(dir / "nodir/manifest-x.txt", "nonsense");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Unable to create manifest. Path does not exist: " + (dir / "nodir/manifest-x.txt"));
  EXPECT_EQ(NewManifest(dir / "bag", "crc32").error().message(), InvalidHash("crc32"));

  WriteFile(dir / "file", "");
  // A regular file stands where a directory is needed. The error must still be the one about
  // creating the manifest; the rest of its text is left open.
  Result<Manifest> not_dir = NewManifest(dir / "file/sub/manifest-md5.txt", "md5");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_THAT(not_dir.error().message(), ::testing::StartsWith("Unable to create manifest."));
}

// The algorithm is what stands between the last hyphen of the file name and a final ".txt", with
// its case kept: "manifest-sha-256.txt" gives "256". It is not looked up here, and a hyphen in a
// directory name does not count.
TEST(ManifestTest, ParseAlgoName) {
  const struct {
    const char* name;
    const char* algo;  // nullptr: refused
  } cases[] = {
      {"manifest-sha256.txt", "sha256"},   {"/x/y/tagmanifest-sha256.txt", "sha256"},
      {"manifest-sha-256.txt", "256"},     {"manifest-MD5.txt", "MD5"},
      {"manifest.txt", nullptr},           {"manifest-md5.txt.bak", nullptr},
      {"a-b/manifest.txt", nullptr},
  };
  for (const auto& c : cases) {
    Result<std::string> algo = parseAlgoName(c.name);
    if (c.algo == nullptr) {
      ASSERT_FALSE(algo.ok()) << c.name;
      EXPECT_EQ(algo.error().message(), "Unable to determine algorithm from filename!");
    } else {
      ASSERT_TRUE(algo.ok()) << c.name;
      EXPECT_EQ(algo.value(), c.algo);
    }
  }
}

TEST(ManifestTest, ReadManifestParsesOddLines) {
  TempDir dir;
  // The first run of spaces or tabs ends the checksum, and the rest of the line is the path. So
  // the "bbb" path keeps its trailing space but loses the carriage return, the line with leading
  // spaces has an empty checksum and "cc data/leading.txt" as its path, and "eee" has an empty
  // path. The second data/one.txt replaces "aaa" with "ddd". Entries come out sorted by path, not
  // in line order.
  WriteFile(dir / "manifest-md5.txt",
            "aaa data/one.txt\n"
            "bbb  \tdata/two words.txt \r\n"
            "   cc data/leading.txt\n"
            "\n"
            "ddd data/one.txt\n"
            "ff\vgg data/vt.txt\n"  // a vertical tab does not separate
            "eee");
  ReadManifestResult read = ReadManifest(dir / "manifest-md5.txt");
  ASSERT_THAT(read.errors, IsEmpty());
  ASSERT_TRUE(read.manifest.has_value());
  EXPECT_EQ(read.manifest->Name(), dir / "manifest-md5.txt");
  EXPECT_THAT(read.manifest->Data,
              ElementsAre(std::pair<const std::string, std::string>("", "eee"),
                          std::pair<const std::string, std::string>("cc data/leading.txt", ""),
                          std::pair<const std::string, std::string>("data/one.txt", "ddd"),
                          std::pair<const std::string, std::string>("data/two words.txt ", "bbb"),
                          std::pair<const std::string, std::string>("data/vt.txt", "ff\vgg")));
}

// A byte-order mark before the first line belongs to no checksum; anywhere
// else it is text like any other.
TEST(ManifestTest, ByteOrderMarkBeforeTheFirstLineIsDropped) {
  TempDir dir;
  // The literals are split after the mark because a hex escape takes in all hex digits that
  // follow: "\xBFaaa" would be read as one escape.
  WriteFile(dir / "manifest-md5.txt",
            "\xEF\xBB\xBF" "aaa data/one.txt\n"
            "\xEF\xBB\xBF" "bbb data/two.txt\n");
  ReadManifestResult read = ReadManifest(dir / "manifest-md5.txt");
  ASSERT_TRUE(read.manifest.has_value());
  EXPECT_THAT(read.manifest->Data,
              ElementsAre(std::pair<const std::string, std::string>("data/one.txt", "aaa"),
                          std::pair<const std::string, std::string>(
                              "data/two.txt", "\xEF\xBB\xBF" "bbb")));
}

TEST(ManifestTest, ReadManifestFailures) {
  TempDir dir;
  // Neither this file nor the next exists, yet the errors differ: the algorithm is taken from the
  // name before the file is opened.
  EXPECT_THAT(Messages(ReadManifest(dir / "manifest.txt").errors),
              ElementsAre("Unable to determine algorithm from filename!"));
  EXPECT_THAT(Messages(ReadManifest(dir / "manifest-md5.txt").errors),
              ElementsAre("open " + (dir / "manifest-md5.txt") + ": No such file or directory"));
  WriteFile(dir / "manifest-crc32.txt", "abc x\n");
  ReadManifestResult bad_algo = ReadManifest(dir / "manifest-crc32.txt");
  EXPECT_FALSE(bad_algo.manifest.has_value());
  EXPECT_THAT(Messages(bad_algo.errors), ElementsAre(InvalidHash("crc32")));
}

TEST(ManifestTest, ToStringAndCreateRoundTrip) {
  TempDir dir;
  ASSERT_FALSE(fs::MkdirAll(dir / "out", 0777).failed());
  Result<Manifest> m = NewManifest(dir / "out/manifest-md5.txt", "md5");
  ASSERT_TRUE(m.ok());
  // NewManifest needs the directory to exist, so it is removed only afterwards, which leaves it to
  // Create to make it again.
  ASSERT_FALSE(fs::RemoveAll(dir / "out").failed());
  m->Data = {{"data/a.txt", "abc"}};
  EXPECT_EQ(m->ToString(), "abc data/a.txt\n");
  // The space inside the path and the one at its end must both survive writing and reading back.
  m->Data = {{"data/a.txt", "abc"}, {"data/b c.txt ", "def"}};
  ASSERT_FALSE(m->Create().failed());  // makes "out"
  EXPECT_EQ(testing::PermissionBits(dir / "out"), testing::Umasked(0777));
  EXPECT_EQ(ReadFile(dir / "out/manifest-md5.txt"), m->ToString());
  ReadManifestResult read = ReadManifest(dir / "out/manifest-md5.txt");
  ASSERT_TRUE(read.manifest.has_value());
  EXPECT_EQ(read.manifest->Data, m->Data);

  WriteFile(dir / "blocker", "");
  Result<Manifest> blocked = NewManifest(dir / "manifest-md5.txt", "md5");
  ASSERT_TRUE(blocked.ok());
  // A directory at the manifest's own path makes opening it for writing fail for root as well,
  // which taking away permissions would not do.
  ASSERT_FALSE(fs::MkdirAll(dir / "manifest-md5.txt", 0777).failed());
  EXPECT_EQ(blocked->Create().message(), "open " + (dir / "manifest-md5.txt") + ": Is a directory");
}

// Entries are added as callers add them to a map: in order or out of it,
// a path set again takes the new checksum. Assigning through Data[...],
// which would change nothing, does not compile.
template <typename Entries>
concept AssignableThroughIndex = requires(Entries& data) { data["data/a.txt"] = "abc"; };
// An index operator returning a plain std::string by value would fail this: the language lets a
// temporary string be assigned to, and the new text would be lost without an error.
static_assert(!AssignableThroughIndex<ManifestEntries>);

TEST(ManifestTest, SetEntryAddsAndReplaces) {
  TempDir dir;
  Result<Manifest> m = NewManifest(dir / "manifest-md5.txt", "md5");
  ASSERT_TRUE(m.ok());
  m->SetEntry("data/b.txt", "bbb");
  m->SetEntry("data/c.txt", "ccc");
  m->SetEntry("data/a.txt", "aaa");  // before the others
  m->SetEntry("data/b.txt", "BBB");  // again
  EXPECT_EQ(m->Data["data/b.txt"], "BBB");
  EXPECT_EQ(m->ToString(), "aaa data/a.txt\nBBB data/b.txt\nccc data/c.txt\n");
}

// The file beside the bag has the same content as the one inside. An entry that escapes the bag
// would therefore match its checksum and report nothing, so the tests can tell a refused path from
// one that was read.
class RunChecksumsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "bag/data/a.txt", "abc");
    WriteFile(dir_ / "outside.txt", "abc");
  }
  // Replaces all entries and returns the problems found. The manifest is never written to disk:
  // its name alone tells the check which directory is the bag.
  ErrorList Run(const std::map<std::string, std::string>& data) {
    Result<Manifest> m = NewManifest(dir_ / "bag/manifest-md5.txt", "md5");
    EXPECT_TRUE(m.ok());
    m->Data = data;
    return m->RunChecksums();
  }
  TempDir dir_;
};

constexpr char kAbcMd5[] = "900150983cd24fb0d6963f7d28e17f72";

// A file that cannot be read has "" as its sum. So gone.txt, listed with "123", gives a mismatch
// and then the open error, while gone2.txt, listed with "", gives the open error alone. The empty
// path names the bag directory itself, which opens but cannot be read. Checksums are compared with
// their case, so the upper-case digest fails although the file is right.
TEST_F(RunChecksumsTest, ReportsEachEntryInOrder) {
  const std::string missing = dir_ / "bag/data/gone.txt";
  ErrorList errors = Run({
      {"data/a.txt", kAbcMd5},
      {"data//./a.txt", "900150983CD24FB0D6963F7D28E17F72"},
      {"data/gone.txt", "123"},
      {"data/gone2.txt", ""},
      {"", ""},
  });
  EXPECT_THAT(Messages(errors),
              ElementsAre("read " + (dir_ / "bag") + ": Is a directory",
                          "File checksum 900150983CD24FB0D6963F7D28E17F72 is not valid for "
                          "data//./a.txt:" + std::string(kAbcMd5),
                          "File checksum 123 is not valid for data/gone.txt:",
                          "open " + missing + ": No such file or directory",
                          "open " + (dir_ / "bag/data/gone2.txt") + ": No such file or directory"));
}

TEST_F(RunChecksumsTest, NeverOpensPathsOutOfTheBag) {
  // outside.txt holds "abc", so a check that opened it would pass.
  ErrorList errors = Run({
      {"../outside.txt", kAbcMd5},
      {"data/../../outside.txt", kAbcMd5},
      {"data/../data/a.txt", kAbcMd5},
      // Joined to the bag directory, these stay inside it and are checked.
      {"/data/a.txt", kAbcMd5},
      {"../bag/data/a.txt", kAbcMd5},
      {dir_ / "outside.txt", kAbcMd5},
  });
  // An absolute path is also joined below the bag: were the temporary directory /tmp/x, the check
  // would look for /tmp/x/bag/tmp/x/outside.txt, which does not exist.
  const std::string inside = dir_ / ("bag/" + (dir_ / "outside.txt"));
  // Problems follow the byte order of the listed paths: "." sorts before "/", and "/" before "d".
  // The entries that stay inside the bag match and add nothing.
  std::vector<std::string> want = {
      "File checksum " + std::string(kAbcMd5) + " is not valid for ../outside.txt:",
      "File path ../outside.txt leads out of the bag",
      "File checksum " + std::string(kAbcMd5) + " is not valid for " + (dir_ / "outside.txt") + ":",
      "open " + inside + ": No such file or directory",
      "File checksum " + std::string(kAbcMd5) + " is not valid for data/../../outside.txt:",
      "File path data/../../outside.txt leads out of the bag",
  };
  EXPECT_EQ(Messages(errors), want);
}

// Only regular files inside the bag are read: a link out of the bag (to a
// system file, to the zero device) and a FIFO are problems of the bag, and
// none of them is opened in a way that reads or blocks.
TEST_F(RunChecksumsTest, ReadsOnlyRegularFilesInsideTheBag) {
  const std::string bag = dir_ / "bag";
  // The target's content matches the listed checksum, so following the link would report no
  // problem at all.
  ASSERT_EQ(symlink((dir_ / "outside.txt").c_str(), (bag + "/data/passwd").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (bag + "/data/zero").c_str()), 0);
  ASSERT_EQ(symlink("../../outside.txt", (bag + "/data/up").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (bag + "/data/same").c_str()), 0);
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  // Its entry lists no checksum, which leaves one problem instead of two.
  ASSERT_EQ(mkfifo((bag + "/data/fifo").c_str(), 0600), 0);
  ErrorList errors = Run({
      {"data/passwd", kAbcMd5},
      {"data/zero", kAbcMd5},
      {"data/up", kAbcMd5},
      {"data/same", kAbcMd5},  // a link that stays inside is followed
      {"data/fifo", ""},
  });
  auto out = [&](const std::string& name) {
    return "open " + bag + "/" + name + ": a symbolic link leads out of " + bag;
  };
  // Nothing follows the last colon because no checksum was computed for a refused file.
  auto mismatch = [&](const std::string& name) {
    return "File checksum " + std::string(kAbcMd5) + " is not valid for " + name + ":";
  };
  EXPECT_THAT(Messages(errors),
              ElementsAre("open " + bag + "/data/fifo: not a regular file (a FIFO)",
                          mismatch("data/passwd"), out("data/passwd"), mismatch("data/up"),
                          out("data/up"), mismatch("data/zero"), out("data/zero")));
}

// A NUL byte would cut the path short when the file is opened ("..\0x"
// would name the bag's parent), so such a line is a problem of its own.
TEST_F(RunChecksumsTest, PathWithNulIsAProblemOfItsLine) {
  // The lengths are given because a string made from the bare literal would end at the NUL: 15 is
  // 10 for "data/a.txt", 1 for the NUL and 4 for ".bak". The second entry lists no checksum and so
  // has no mismatch line.
  ErrorList errors = Run({{std::string("..\0x", 4), kAbcMd5},
                          {std::string("data/a.txt\0.bak", 15), ""}});
  EXPECT_THAT(Messages(errors),
              ElementsAre("File checksum " + std::string(kAbcMd5) + " is not valid for ..\\x00x:",
                          "File path \"..\\x00x\" contains a NUL byte",
                          "File path \"data/a.txt\\x00.bak\" contains a NUL byte"));
}

// While one manifest is checked, each large file is hashed by the other
// manifests' algorithms too, and their checks take those digests instead of
// reading the file again; small files are left for them to read.
TEST_F(RunChecksumsTest, DigestsKeptForTheOtherManifests) {
  // Exactly the smallest size that is kept, as files below kKeepFrom are the ones left out.
  const std::string large(ManifestDigests::kKeepFrom, 'l');
  WriteFile(dir_ / "bag/data/large.bin", large);
  // The list also names md5, the algorithm of the manifest checked first, to show that it is
  // passed over.
  ManifestDigests others({"sha256", "md5", "sha1"});
  Result<Manifest> md5 = NewManifest(dir_ / "bag/manifest-md5.txt", "md5");
  ASSERT_TRUE(md5.ok());
  md5->Data = {{"data/a.txt", kAbcMd5}, {"data/large.bin", Md5Hex(large)}};
  std::string report;
  EXPECT_EQ(md5->AppendChecksumProblems(&report, nullptr, nullptr, &others), 0u);
  // Changed on disk: what the other checks see is what the first one read.
  WriteFile(dir_ / "bag/data/large.bin", "changed");
  // This small file had no digest kept, so the second check reads it again and must report the new
  // content.
  WriteFile(dir_ / "bag/data/a.txt", "changed");
  Result<Manifest> sha = NewManifest(dir_ / "bag/manifest-sha256.txt", "sha256");
  ASSERT_TRUE(sha.ok());
  sha->Data = {{"data/a.txt", Sha256Hex("abc")}, {"data/large.bin", Sha256Hex(large)}};
  EXPECT_THAT(Messages(sha->RunChecksums(others)),
              ElementsAre("File checksum " + Sha256Hex("abc") + " is not valid for data/a.txt:" +
                          Sha256Hex("changed")));
  // Taken once; the manifest's own algorithm is never kept.
  EXPECT_EQ(others.Take(dir_ / "bag/data/large.bin", "sha256"), std::nullopt);
  EXPECT_EQ(others.Take(dir_ / "bag/data/large.bin", "md5"), std::nullopt);
  // No check has asked for sha1, so its digest is still there: taking the one for sha256 leaves
  // the others of the same file in place.
  EXPECT_NE(others.Take(dir_ / "bag/data/large.bin", "sha1"), std::nullopt);
}

// Batches may finish in any order on the workers, but the problems must come out in path order.
TEST_F(RunChecksumsTest, ChecksManyFilesInParallel) {
  std::map<std::string, std::string> data;
  for (int i = 0; i < 200; ++i) {
    std::string content = "file " + std::to_string(i);
    std::string name = "data/f" + std::to_string(i) + ".txt";
    WriteFile(dir_ / ("bag/" + name), content);
    // Marks four files as wrong: numbers 7, 57, 107 and 157.
    data[name] = i % 50 == 7 ? "bad" : Md5Hex(content);
  }
  ErrorList errors = Run(data);
  std::vector<std::string> want;
  // The map is walked in path order, which is not the order of the numbers: f107, f157, f57, f7.
  for (const auto& [name, sum] : data) {
    if (sum == "bad") {
      want.push_back("File checksum bad is not valid for " + name + ":" +
                     Md5Hex(testing::ReadFile(dir_ / ("bag/" + name))));
    }
  }
  EXPECT_EQ(Messages(errors), want);
  // No entries means no batches. One worker still runs, finds nothing to take and returns.
  EXPECT_THAT(Run({}), IsEmpty());
}

}  // namespace
}  // namespace qrw::bagit
