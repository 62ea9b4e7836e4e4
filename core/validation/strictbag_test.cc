/*
 * Tests the strict bag checks at two levels: directly on a bag directory, and through the
 * validator on a tar file and a directory holding the same files. A bag is held as a map from path
 * to content, edited in memory, written to a temporary folder and read back, so that a test
 * controls every byte. Expected reports are compared whole, which pins the wording and the order
 * of the lines as well as which problems are found. Manifests are plain text in the map and do not
 * follow later edits: a digest taken before an edit becomes the mismatch that a test expects, and
 * a manifest meant to match must be built after the edit.
 */
#include "core/validation/strictbag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/digest.h"
#include "testing/testbag.h"
#include "core/validation/validator.h"

namespace qrw {
namespace {

using testing::BagFiles;
using testing::GoodBagFiles;
using testing::TempDir;
using testing::WriteBagDir;
using testing::WriteBagTar;

// "<sha256> <path>\n" for every file of `files` whose path starts with
// `prefix`, in path order, leaving out `skip`.
std::string Sha256ManifestOf(const BagFiles& files, const std::string& prefix = "data/",
                             const std::string& skip = "") {
  // With the default prefix the tag files stay out, so the map may already hold manifests and
  // bag-info.txt. An empty `skip` leaves out nothing, because it is compared with the whole path;
  // the prefix "data/sub/" yields just the line for data/sub/b.txt in the good bag.
  std::string manifest;
  for (const auto& [path, content] : files) {
    if (path.starts_with(prefix) && path != skip) {
      manifest += Sha256Hex(content) + " " + path + "\n";
    }
  }
  return manifest;
}

// The good bag with every file BagIt asks for: a SHA-256 payload manifest
// beside the MD5 one, a tag manifest, and a Payload-Oxum (the two payload
// files hold 24 and 38 bytes).
BagFiles CompleteBagFiles() {
  BagFiles files = GoodBagFiles();
  files["bag-info.txt"] = "Title: My Bag\nPayload-Oxum: 62.2\n";
  // Comes before the tag manifest, which must hash the finished text of this file and of
  // bag-info.txt; swapping the steps would record digests of other content.
  files["manifest-sha256.txt"] = Sha256ManifestOf(files);
  std::string tags;
  // The tag manifest cannot list itself, since its own text depends on these digests. The names
  // must be ones the map already holds: indexing with another name would add an empty file to the
  // bag and list that.
  for (const char* name : {"bag-info.txt", "bagit.txt", "manifest-md5.txt",
                           "manifest-sha256.txt", "quarrow-info.txt"}) {
    tags += Md5Hex(files[name]) + " " + name + "\n";
  }
  files["tagmanifest-md5.txt"] = tags;
  return files;
}

// The profile read of the bag directory, then the strict checks: what the
// strict checks added to the report.
std::string StrictProblems(const BagFiles& files) {
  TempDir tmp;
  const std::string dir = tmp / "miami.bag";
  WriteBagDir(dir, files);
  // Read without keeping digests for the other manifests, so the strict checks below take what
  // they need from the disk.
  BagReadResult result = ReadBag(dir);
  // Copied before the strict checks run, because they append to the same string and its old end
  // would otherwise be lost.
  const std::string profileReport = result.ErrorMessage;
  AddStrictBagProblems(dir, result);
  // The part cut off below is the strict report only if the profile's text still stands unchanged
  // in front. A report that had become shorter would make substr throw std::out_of_range.
  EXPECT_TRUE(result.ErrorMessage.starts_with(profileReport));
  return result.ErrorMessage.substr(profileReport.size());
}

TEST(StrictBagTest, CompleteBagHasNoProblems) {
  // The later tests lean on this: since the complete bag adds no lines, each line reported for an
  // edited copy of it comes from the edits.
  EXPECT_EQ(StrictProblems(CompleteBagFiles()), "");
  // Without the optional files there is nothing more to check.
  EXPECT_EQ(StrictProblems(GoodBagFiles()), "");
}

TEST(StrictBagTest, EachRequirementReportsInTheProfilesForm) {
  const std::string aSha = Sha256Hex(GoodBagFiles()["data/a.txt"]);
  // A well-formed digest that matches none of the files it is listed for, so a failure comes from
  // comparing checksums and not from the form of the line.
  const std::string changedSha = Sha256Hex("changed");
  const std::string aMd5 = Md5Hex(GoodBagFiles()["data/a.txt"]);
  const std::string changedMd5 = Md5Hex("changed");
  struct Case {
    const char* what;
    // Whole files by name, each replacing the good bag's file or adding a new one. Nothing is
    // recomputed from them: a case that adds a payload file must also give a manifest-md5.txt
    // listing it, or expect the line saying that it is not listed.
    std::vector<std::pair<std::string, std::string>> changes;
    // Just what the strict checks add, in report order. Problems that the profile also finds in
    // the changed bag are cut off by StrictProblems and do not appear here.
    std::string expected;
  };
  // In a checksum line the listed sum comes first and the computed one follows the colon. Some
  // expectations fix less obvious rules. Of two Payload-Oxum lines, 62.3 and 1.1, the first is the
  // one judged. A path listed three times shows all three sums in line order, even when two are
  // equal. A file really named data/%25.txt must be listed as data/%2525.txt: listed as
  // data/%25.txt, the path decodes to data/%.txt, so the file itself counts as not listed.
  const std::vector<Case> cases = {
      {"a second payload manifest with a wrong checksum",
       {{"manifest-sha256.txt", changedSha + " data/a.txt\n" +
                                    Sha256ManifestOf(GoodBagFiles(), "data/sub/")}},
       "The following checksums of manifest-sha256.txt could not be verified:\n"
       "  File checksum " + changedSha + " is not valid for data/a.txt:" + aSha + ".\n"},
      {"a payload file left out of the second manifest",
       {{"manifest-sha256.txt", aSha + " data/a.txt\n"}},
       " Payload file data/sub/b.txt is not listed in manifest-sha256.txt.\n"},
      {"a payload file left out of the profile's own manifest",
       {{"manifest-md5.txt", Md5Hex(GoodBagFiles()["data/a.txt"]) + " ./data/a.txt\n"}},
       " Payload file data/sub/b.txt is not listed in manifest-md5.txt.\n"},
      {"tag files listed, one twice, in the profile's own manifest",
       {{"manifest-md5.txt", testing::Md5ManifestOf(GoodBagFiles()) + "0 bagit.txt\n0 ./bag-info.txt\n" +
                                 "1 bagit.txt\n"}},
       " Manifest manifest-md5.txt lists bagit.txt 2 times with different checksums (0, 1).\n"
       " Payload manifest manifest-md5.txt lists ./bag-info.txt, which is not in the data "
       "directory.\n"
       " Payload manifest manifest-md5.txt lists bagit.txt, which is not in the data "
       "directory.\n"},
      {"a tag file listed in a payload manifest",
       {{"manifest-sha256.txt",
         Sha256ManifestOf(GoodBagFiles()) + Sha256Hex(GoodBagFiles()["bagit.txt"]) +
             " bagit.txt\n"}},
       " Payload manifest manifest-sha256.txt lists bagit.txt, which is not in the data "
       "directory.\n"},
      {"a tag manifest that does not match",
       {{"tagmanifest-sha256.txt", changedSha + " bagit.txt\n"}},
       "The following checksums of tagmanifest-sha256.txt could not be verified:\n"
       "  File checksum " + changedSha + " is not valid for bagit.txt:" +
           Sha256Hex(GoodBagFiles()["bagit.txt"]) + ".\n"},
      {"a manifest of an unknown algorithm",
       {{"manifest-crc32.txt", "0 data/a.txt\n"}},
       " Manifest manifest-crc32.txt cannot be read: Invalid hash name crc32:  Must be one of "
       "md5, sha1, sha256, sha512, sha224, sha284.\n"},
      {"a bagit.txt without its two declarations",
       {{"bagit.txt", "Bagit-Version: 1.0\n"}},
       " bagit.txt does not declare BagIt-Version.\n"
       " bagit.txt does not declare Tag-File-Character-Encoding.\n"},
      {"a bagit.txt behind a byte-order mark",
       {{"bagit.txt", "\xEF\xBB\xBF" + GoodBagFiles()["bagit.txt"]}},
       " bagit.txt begins with a byte-order mark, which BagIt does not allow there.\n"
       " bagit.txt does not declare BagIt-Version.\n"},
      {"a BagIt-Version that is no version",
       {{"bagit.txt", "BagIt-Version: 1\nTag-File-Character-Encoding: UTF-8\n"}},
       " BagIt-Version '1' in bagit.txt is not of the form <major>.<minor>.\n"},
      {"a Payload-Oxum with other counts",
       {{"bag-info.txt", "Title: My Bag\nPayload-Oxum: 62.3\nPayload-Oxum: 1.1\n"}},
       " Payload-Oxum 62.3 does not match the payload: 62 octets in 2 files.\n"},
      {"a Payload-Oxum that is no count",
       {{"bag-info.txt", "Title: My Bag\nPayload-Oxum: 62\n"}},
       " Payload-Oxum '62' in bag-info.txt is not of the form <octets>.<files>.\n"},
      {"a Payload-Oxum with a sign",
       {{"bag-info.txt", "Title: My Bag\nPayload-Oxum: -62.2\n"}},
       " Payload-Oxum '-62.2' in bag-info.txt is not of the form <octets>.<files>.\n"},
      // A wrong line followed by the right one passes the profile.
      {"a payload file listed again with another checksum",
       {{"manifest-md5.txt", changedMd5 + " data/a.txt\n" + testing::Md5ManifestOf(GoodBagFiles()) +
                                 aMd5 + " data/a.txt\n"}},
       " Manifest manifest-md5.txt lists data/a.txt 3 times with different checksums (" +
           changedMd5 + ", " + aMd5 + ", " + aMd5 + ").\n"},
      {"a tag file listed again with another checksum in a tag manifest",
       {{"tagmanifest-md5.txt", Md5Hex(GoodBagFiles()["bagit.txt"]) + " bagit.txt\n" +
                                    changedMd5 + " bagit.txt\n"}},
       " Manifest tagmanifest-md5.txt lists bagit.txt 2 times with different checksums (" +
           Md5Hex(GoodBagFiles()["bagit.txt"]) + ", " + changedMd5 + ").\n"
       "The following checksums of tagmanifest-md5.txt could not be verified:\n"
       "  File checksum " + changedMd5 + " is not valid for bagit.txt:" +
           Md5Hex(GoodBagFiles()["bagit.txt"]) + ".\n"},
      {"a payload file listed twice alike",
       {{"manifest-md5.txt", testing::Md5ManifestOf(GoodBagFiles()) + aMd5 + " data/a.txt\n"}},
       ""},
      {"a fetch file whose lines are all wrong",
       {{"fetch.txt", "https://example.edu/a 12 data/a.txt\n"
                      "https://example.edu/x 12 data/missing.txt\n"
                      "https://example.edu/y 12 ../y\n"
                      "https://example.edu/z twelve data/z\n"
                      "https://example.edu/\xE9 - data/caf\xE9\n"}},
       " fetch.txt line 3 has the path ../y, which holds a '..' element.\n"
       " fetch.txt line 4 has the length 'twelve', which is neither a number nor '-'.\n"
       " fetch.txt lists data/missing.txt, which is not in the bag: the bag is incomplete.\n"
       " fetch.txt lists data/caf\\xE9, which is not in the bag: the bag is incomplete.\n"
       " Tag file fetch.txt is not valid UTF-8, first at line 5: https://example.edu/\\xE9 - "
       "data/caf\\xE9.\n"},
      {"a tag file in Latin-1",
       {{"bag-info.txt", "Title: My Bag\nSource-Organization: Universit\xE9\n"}},
       " Tag file bag-info.txt is not valid UTF-8, first at line 2: Source-Organization: "
       "Universit\\xE9.\n"},
      {"a tag file in the Latin-1 that bagit.txt declares",
       {{"bagit.txt", "BagIt-Version: 1.0\nTag-File-Character-Encoding: ISO-8859-1\n"},
        {"bag-info.txt", "Title: My Bag\nSource-Organization: Universit\xE9\n"}},
       ""},
      {"a bagit.txt that is not UTF-8, whatever it declares",
       {{"bagit.txt", "BagIt-Version: 1.0\nTag-File-Character-Encoding: ISO-8859-1\n\xFF\n"}},
       " Tag file bagit.txt is not valid UTF-8, first at line 3: \\xFF.\n"},
      // RFC 8493 writes a path's line feed, carriage return and percent
      // sign as %0A, %0D and %25 (either case); nothing else is decoded.
      {"payload paths percent-encoded as BagIt writes them",
       {{"data/a\nb.txt", "x"},
        {"data/r\r.txt", "x"},
        {"data/100%.txt", "x"},
        {"data/%25.txt", "x"},
        {"data/%41.txt", "x"},
        {"manifest-md5.txt", testing::Md5ManifestOf(GoodBagFiles()) + Md5Hex("x") +
                                 " data/a%0Ab.txt\n" + Md5Hex("x") + " data/r%0d.txt\n" +
                                 Md5Hex("x") + " data/100%25.txt\n" + Md5Hex("x") +
                                 " data/%2525.txt\n" + Md5Hex("x") + " data/%41.txt\n"}},
       ""},
      {"a percent sign left unencoded where it would read as an escape",
       {{"data/%25.txt", "x"},
        {"manifest-md5.txt", testing::Md5ManifestOf(GoodBagFiles()) + Md5Hex("x") +
                                 " data/%25.txt\n"}},
       " Payload file data/%25.txt is not listed in manifest-md5.txt.\n"},
      {"fetch.txt paths percent-encoded as BagIt writes them",
       {{"data/a\nb.txt", "x"},
        {"manifest-md5.txt", testing::Md5ManifestOf(GoodBagFiles()) + Md5Hex("x") +
                                 " data/a%0Ab.txt\n"},
        {"fetch.txt", "https://example.edu/a 1 data/a%0Ab.txt\n"
                      "https://example.edu/b 1 data/a%0ab%25.txt\n"}},
       " fetch.txt lists data/a%0ab%25.txt, which is not in the bag: the bag is incomplete.\n"},
      {"a payload file name in Latin-1, listed so",
       {{"data/caf\xE9.txt", "x"},
        {"manifest-md5.txt", testing::Md5ManifestOf(GoodBagFiles()) + Md5Hex("x") +
                                 " data/caf\xE9.txt\n"}},
       " File name data/caf\\xE9.txt is not valid UTF-8.\n"
       " Tag file manifest-md5.txt is not valid UTF-8, first at line 3: " + Md5Hex("x") +
           " data/caf\\xE9.txt.\n"},
  };
  for (const Case& c : cases) {
    // A fresh good bag for each case, so that changes do not add up. It has no tag manifest,
    // unlike the complete bag, so a changed bag-info.txt or bagit.txt brings no checksum lines
    // beside the expected ones.
    BagFiles files = GoodBagFiles();
    for (const auto& [name, content] : c.changes) {
      files[name] = content;
    }
    EXPECT_EQ(StrictProblems(files), c.expected) << c.what;
  }
}

// Through the validator: off by default, on for tar files and directories
// alike; the profile's own manifest is not verified twice.
TEST(StrictBagTest, ValidatorAddsTheChecksOnlyWhenAsked) {
  TempDir tmp;
  BagFiles files = CompleteBagFiles();
  // Changed after the tag manifest was made, which therefore still holds the MD5 of the text with
  // 62.2. This one edit gives two problems: the tag manifest's mismatch and the wrong octet count.
  files["bag-info.txt"] = "Title: My Bag\nPayload-Oxum: 63.2\n";
  // Both payload manifests keep the digest of the old bytes. As the length stays at 24, the
  // payload still counts 24 + 38 = 62 octets, the figure in the last expected line.
  files["data/a.txt"] = "The first payload file!\n";  // same length, other bytes
  WriteBagTar(tmp / "miami.bag.tar", "miami.bag", files);
  WriteBagDir(tmp / "miami.dir", files);
  for (const std::string& path : {tmp / "miami.bag.tar", tmp / "miami.dir"}) {
    Result<Validator> plain = NewValidator(path);
    ASSERT_TRUE(plain.ok());
    // The plain read fails already, on the MD5 of data/a.txt, so there is a profile report for the
    // strict one to extend.
    EXPECT_FALSE(plain->IsValid());
    Result<Validator> strict = NewValidator(path);
    ASSERT_TRUE(strict.ok());
    // Set before IsValid, the call in which the strict checks run.
    strict->Strict = true;
    EXPECT_FALSE(strict->IsValid());
    // An assertion that stops the test, since the substr below makes sense only when the plain
    // report is a prefix of the strict one.
    ASSERT_TRUE(strict->Failure.message().starts_with(plain->Failure.message())) << strict->Failure.message();
    const std::string added = strict->Failure.message().substr(plain->Failure.message().size());
    // No line for manifest-md5.txt may appear here, although data/a.txt fails it too: that problem
    // belongs to the plain report, and a repeat would show that the manifest was verified twice.
    EXPECT_EQ(added,
              "The following checksums of manifest-sha256.txt could not be verified:\n"
              "  File checksum " + Sha256Hex(GoodBagFiles()["data/a.txt"]) +
                  " is not valid for data/a.txt:" + Sha256Hex(files["data/a.txt"]) + ".\n"
              "The following checksums of tagmanifest-md5.txt could not be verified:\n"
              "  File checksum " + Md5Hex(CompleteBagFiles()["bag-info.txt"]) +
                  " is not valid for bag-info.txt:" + Md5Hex(files["bag-info.txt"]) + ".\n"
              " Payload-Oxum 63.2 does not match the payload: 62 octets in 2 files.\n")
        << path;
  }
}

// A large file of a directory is hashed by every payload manifest's
// algorithm while the profile's manifest is checked; the strict checks
// report from those digests exactly what reading it again would give.
TEST(StrictBagTest, LargeFileOfADirectoryIsVerifiedByEveryManifest) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  // This is 1048576 bytes. The expected report does not depend on how the digests were obtained,
  // so if a file of this size were no longer treated as large, the test would still pass but would
  // not exercise the digests kept from the first read.
  files["data/large.bin"] = std::string(1 << 20, 'L');
  // Rebuilt to include the large file, so that the profile passes and the whole failure message
  // below comes from the strict checks.
  files["manifest-md5.txt"] = testing::Md5ManifestOf(files);
  // The large file is skipped and then added with a wrong sum. Without the skip it would be listed
  // twice with different checksums, and the report would gain a line about that.
  files["manifest-sha256.txt"] = Sha256ManifestOf(files, "data/", "data/large.bin") +
                                 Sha256Hex("other") + " data/large.bin\n";
  // Two digits can never equal a SHA-1, which has forty in hex. Listing this one path also leaves
  // the other two payload files unlisted, which gives the first two expected lines.
  files["manifest-sha1.txt"] = "00 data/large.bin\n";
  WriteBagTar(tmp / "miami.bag.tar", "miami.bag", files);
  WriteBagDir(tmp / "miami.dir", files);
  Digest sha1(DigestAlgorithm::kSha1);
  sha1.Update(files["data/large.bin"]);
  const std::string sha1Hex = sha1.FinishHex();
  for (const std::string& path : {tmp / "miami.bag.tar", tmp / "miami.dir"}) {
    Result<Validator> strict = NewValidator(path);
    ASSERT_TRUE(strict.ok());
    strict->Strict = true;
    EXPECT_FALSE(strict->IsValid());
    // Within one manifest the unlisted files come before the failed checksums, and
    // manifest-sha1.txt is reported in full before manifest-sha256.txt.
    EXPECT_EQ(strict->Failure.message(),
              " Payload file data/a.txt is not listed in manifest-sha1.txt.\n"
              " Payload file data/sub/b.txt is not listed in manifest-sha1.txt.\n"
              "The following checksums of manifest-sha1.txt could not be verified:\n"
              "  File checksum 00 is not valid for data/large.bin:" + sha1Hex + ".\n"
              "The following checksums of manifest-sha256.txt could not be verified:\n"
              "  File checksum " + Sha256Hex("other") + " is not valid for data/large.bin:" +
                  Sha256Hex(files["data/large.bin"]) + ".\n")
        << path;
  }
}

// The case: a wrong line for a path, then the right one, passes the
// profile, which keeps the later line; strictly, every line must verify.
TEST(StrictBagTest, ConflictingRepeatedLineFailsOnlyStrictly) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  const std::string wrong = Md5Hex("changed");
  // The wrong line has to stand in front. Placed after the right one, it would be the line the
  // profile keeps, and the plain validation below would fail as well.
  files["manifest-md5.txt"] = wrong + " data/a.txt\n" + files["manifest-md5.txt"];
  WriteBagTar(tmp / "miami.bag.tar", "miami.bag", files);
  WriteBagDir(tmp / "miami.dir", files);
  for (const std::string& path : {tmp / "miami.bag.tar", tmp / "miami.dir"}) {
    Result<Validator> plain = NewValidator(path);
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(plain->IsValid()) << plain->Failure.message();
    Result<Validator> strict = NewValidator(path);
    ASSERT_TRUE(strict.ok());
    strict->Strict = true;
    EXPECT_FALSE(strict->IsValid());
    // One line is the whole report: the sums appear in the order of the manifest's lines, the
    // wrong one first, and no checksum failure follows because the line that was kept matches the
    // file.
    EXPECT_EQ(strict->Failure.message(), " Manifest manifest-md5.txt lists data/a.txt 2 times with "
                                    "different checksums (" + wrong + ", " +
                                        Md5Hex(files["data/a.txt"]) + ").\n")
        << path;
  }
}

}  // namespace
}  // namespace qrw
