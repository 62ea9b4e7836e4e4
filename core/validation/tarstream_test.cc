// The one-pass read of a tarred bag against unpacking it and reading the
// folder: the same verdict and, byte for byte, the same reason, over good
// bags and hostile archives alike, with and without the strict checks.
#include "core/validation/tarstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/validation/bagreadresult.h"
#include "core/validation/strictbag.h"
#include "core/validation/validator.h"
#include "core/validation/untar.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "testing/temp_dir.h"
#include "testing/tartestcases.h"
#include "testing/testbag.h"

namespace qrw {
namespace {

using tar::testing::TestEntry;
using testing::BagFiles;
using testing::GoodBagFiles;
using testing::TempDir;

// Both fields take part in the comparison, so two readings that both fail still differ when their
// reasons differ by a single byte. The stream operator is what gtest prints when they do.
struct Verdict {
  bool valid = false;
  std::string reason;
  friend bool operator==(const Verdict&, const Verdict&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Verdict& v) {
    return os << (v.valid ? "PASS" : "FAIL") << " [" << v.reason << "]";
  }
};

// What validation gave when it unpacked the tar into a folder of its own
// beside it, read the bag there and showed the paths as beside the tar.
Verdict ByUnpacking(const std::string& tarPath, bool strict) {
  const std::string folder = filepath::Dir(tarPath);
  const std::string unpackDir = folder + "/.unpacked";
  EXPECT_FALSE(fs::MkdirAll(unpackDir, 0755).failed());
  // Untar names paths below .unpacked, the one pass names them as beside the tar. With
  // "/tmp/x/.unpacked/" turned into "/tmp/x/", the two texts can be compared byte for byte.
  auto shown = [&](std::string text) {
    ReplaceAll(text, unpackDir + "/", folder + "/");
    return text;
  };
  Verdict verdict;
  // Without ingest data Untar computes no digests, so the checksums in this verdict come from
  // reading the unpacked folder.
  TarResult tar = Untar(tarPath, filepath::Base(tarPath), false, unpackDir);
  if (!tar.ErrorMessage.empty()) {
    verdict.reason = shown(tar.ErrorMessage);
  } else {
    const std::string name = filepath::Base(tarPath);
    // Cutting the four characters of ".tar" turns "miami.good.tar" into "miami.good". The folder
    // follows from the tar's name, not from what the archive holds, so a bag under another top
    // folder is looked for where the tar's name puts it.
    BagReadResult read = ReadBag(filepath::Join(unpackDir, name.substr(0, name.size() - 4)));
    // The strict problems are added to the same read result, so this must come before its
    // ErrorMessage is taken as the reason.
    if (strict) AddStrictBagProblems(read.Path, read);
    verdict.reason = shown(read.ErrorMessage);
    // For these two failures the expected reason is replaced whole by one fixed sentence. The
    // manifest is tested first, so it wins when the text holds both.
    if (verdict.reason.find("Unable to parse a manifest") != std::string::npos) {
      verdict.reason = "Required checksum file manifest-md5.txt is missing.";
    } else if (verdict.reason.find("Payload directory does not exist") != std::string::npos) {
      verdict.reason = "Bag is missing the data directory, which should contain the payload files.";
    }
    verdict.valid = verdict.reason.empty();
  }
  // The same tar is unpacked again for the strict round, and the test then lists the temp folder,
  // so nothing of this round may stay behind.
  EXPECT_FALSE(fs::RemoveAll(unpackDir).failed());
  return verdict;
}

Verdict ByStreaming(const std::string& tarPath, bool strict) {
  Result<Validator> v = NewValidator(tarPath);
  EXPECT_TRUE(v.ok());
  // Strict has to be set before IsValid runs the check, and Failure is read only after it.
  v->Strict = strict;
  Verdict verdict;
  verdict.valid = v->IsValid();
  verdict.reason = v->Failure.message();
  return verdict;
}

// One archive and how to make it. The test looks at `copyOf` first, then `entries`, then `raw`;
// with the three of them empty it writes a file of zero bytes.
struct Fixture {
  std::string name;                // the tar is miami.<name>.tar
  std::vector<TestEntry> entries;  // written as a tar, unless `raw` or `copyOf`
  std::string raw;
  std::string copyOf;              // a file of the source tree
  std::string addedLines;          // what the one pass adds to the reason
};

// Hand-made tars at the edges of the entry rules (tartestcases.h), which
// both readings judge alike.
std::vector<Fixture> RawFixtures() {
  std::vector<Fixture> f;
  for (const testing::RawTarCase& c : testing::RawTarCases()) {
    // The hint of a raw case becomes addedLines, as the expected verdict from the unpacked folder
    // does not contain it.
    if (c.compared) f.push_back({c.name, {}, c.tar, "", c.hint});
  }
  return f;
}

std::vector<TestEntry> BagOf(const std::string& top, const BagFiles& files) {
  return testing::BagEntries(top, files);
}

// The extra entries land behind the bag's own. Several cases depend on that order, since a later
// entry then meets a file or folder that an earlier one has made.
std::vector<TestEntry> With(std::vector<TestEntry> entries, std::vector<TestEntry> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// Edits a copy of the files: first `set`, then `erase`, so a path in both ends up erased. With
// `remanifest` the MD5 manifest is rebuilt to fit the new content, which would also overwrite one
// given in `set`; cases that need a stale or hand-written manifest pass false.
BagFiles Changed(BagFiles files, const std::vector<std::pair<std::string, std::string>>& set,
                 const std::vector<std::string>& erase = {}, bool remanifest = true) {
  for (const auto& [path, content] : set) files[path] = content;
  for (const std::string& path : erase) files.erase(path);
  // A bag whose MD5 manifest was erased stays without one, even when remanifest is left at its
  // default.
  if (remanifest && !files.contains("manifest-md5.txt")) return files;
  if (remanifest) {
    // The old manifest is taken out first, so that the new one is computed from the other files
    // alone.
    files.erase("manifest-md5.txt");
    files["manifest-md5.txt"] = testing::Md5ManifestOf(files);
  }
  return files;
}

// The entries of the bag with its top-level files (tag files, manifests)
// before the data folder, as most tools write a bag; those of `after` last.
std::vector<TestEntry> TagFilesFirst(const std::string& top, const BagFiles& files,
                                     const std::vector<std::string>& after = {}) {
  std::vector<TestEntry> first, payload, last;
  for (TestEntry& e : testing::BagEntries(top, files)) {
    // For top "miami.x", "miami.x/data/a.txt" is cut at 8 and gives "data/a.txt". An entry named
    // just "miami.x" has 7 characters, and substr(8) would throw; the min makes it an empty path,
    // which goes with the first entries.
    const std::string rel = e.name.substr(std::min(e.name.size(), top.size() + 1));
    // The `after` list is consulted before the data test, so a path named there goes last whatever
    // its folder.
    if (std::find(after.begin(), after.end(), rel) != after.end()) {
      last.push_back(std::move(e));
    } else if (rel.starts_with("data")) {
      payload.push_back(std::move(e));
    } else {
      first.push_back(std::move(e));
    }
  }
  first.insert(first.end(), payload.begin(), payload.end());
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

std::vector<Fixture> Fixtures() {
  const BagFiles good = GoodBagFiles();
  std::vector<Fixture> f = RawFixtures();
  const std::string t = "miami.";
  // `bag` puts the files under a top folder that equals the tar's name without ".tar"; `tar` takes
  // the entries as given, so its callers must spell out that folder themselves.
  auto bag = [&](const std::string& name, const BagFiles& files, std::string added = "") {
    f.push_back({name, BagOf(t + name, files), "", "", std::move(added)});
  };
  auto tar = [&](const std::string& name, std::vector<TestEntry> entries, std::string added = "") {
    f.push_back({name, std::move(entries), "", "", std::move(added)});
  };
  bag("good", good);
  bag("no_manifest", Changed(good, {}, {"manifest-md5.txt"}, false));
  bag("no_data", Changed(good, {}, {"data/a.txt", "data/sub/b.txt"}));
  // The old manifest stays, so the changed payload no longer matches it while a tag file is gone
  // too: the reason must list more than one problem, in the same order both ways.
  bag("several", Changed(good, {{"data/a.txt", "changed\n"}}, {"quarrow-info.txt"}, false));
  bag("no_bag_info", Changed(good, {}, {"bag-info.txt"}));
  bag("bad_access", Changed(good, {{"quarrow-info.txt", "Access: public\n"}}));
  // Behind the right lines the manifest lists a file that is absent, a folder, a path below a
  // regular file, a path that leaves the bag, and an empty line.
  bag("missing_listed",
      Changed(good, {{"manifest-md5.txt", testing::Md5ManifestOf(good) +
                                              "0123 data/gone.txt\n0123 data/sub\n"
                                              "0123 data/a.txt/x\n0123 ../up.txt\n\n"}},
              {}, false));
  bag("sha256_only", Changed(good, {{"manifest-sha256.txt",
                                      "0000 data/a.txt\n0000 data/sub/b.txt\n"}},
                             {"manifest-md5.txt"}, false));
  bag("tag_dir", Changed(good, {{"tags/extra.txt", "Note: x\n"},
                                {"tagmanifest-md5.txt", "00 tags/extra.txt\n00 bagit.txt\n"}}));
  // One line with a size, one with "-" for an unknown size and a path out of the bag, and one that
  // does not have the form of a fetch line.
  bag("fetch", Changed(good, {{"fetch.txt", "https://example.edu/x 5 data/fetched.txt\n"
                                           "https://example.edu/y - ../out.txt\nno line\n"}}));
  // data/a.txt is listed twice with different digests, the wrong one first.
  bag("conflicting_lines",
      Changed(good, {{"manifest-md5.txt", "00 data/a.txt\n" + testing::Md5ManifestOf(good)}}, {},
              false));
  bag("bom_manifest", Changed(good, {{"manifest-md5.txt", "\xEF\xBB\xBF" +
                                                              testing::Md5ManifestOf(good)}},
                              {}, false));
  // The bytes FF and FE never occur in valid UTF-8, here once in a file name and once in a tag
  // value.
  bag("bad_utf8_name", Changed(good, {{"data/\xff.txt", "x"},
                                      {"bag-info.txt", "Title: \xfe\n"}}));
  // The file's name has an e followed by a combining accent, and the added manifest line spells
  // the same letter as one code point. The line is appended after Changed, which would otherwise
  // rebuild the manifest without it.
  BagFiles nfd = Changed(good, {{"data/\x65\xcc\x81.txt", "e"}});
  nfd["manifest-md5.txt"] += "e1671797c52e15f763380b45e841ec32 data/\xc3\xa9.txt\n";
  bag("nfd_name", nfd);
  // Common Linux file systems allow 255 bytes in a name, so unpacking cannot create this file; the
  // one pass, which creates nothing, must still reach the same verdict.
  bag("long_name", Changed(good, {{"data/" + std::string(300, 'n'), "x"}}));
  tar("sha512_after_payload",
      With(BagOf(t + "sha512_after_payload", good),
           {TestEntry(t + "sha512_after_payload/manifest-sha512.txt", '0',
                      "00 data/a.txt\n00 data/sub/b.txt\n")}));
  // Payload files large enough for workers to read them from the tar
  // themselves, one large enough for a worker per algorithm; the second
  // pass reads them so too.
  std::string big(300 * 1024, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 512 of a tar block: block 0
  // starts with 0, block 1 with 512 * 131 % 251 = 55. Blocks that are swapped or skipped therefore
  // change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  // big1.bin is 307200 bytes, exactly 600 tar blocks, and needs no padding; big2.bin has one byte
  // more, so its last block is nearly all padding that must stay out of the digest.
  const BagFiles large = Changed(good, {{"data/big1.bin", big},
                                        {"data/sub/big2.bin", big + "x"},
                                        {"data/huge.bin", std::string(17 << 20, 'h') + big}});
  bag("large_files", large);
  // The size is the same and only the last byte differs from what the kept manifest was made for,
  // so nothing but the digest can tell.
  bag("large_file_changed", Changed(large, {{"data/sub/big2.bin", big + "y"}}, {}, false));
  // The late manifest gets the true SHA-512 of big1.bin and a wrong one for big2.bin, so the
  // second read has to yield both a match and a mismatch.
  Digest sha512(DigestAlgorithm::kSha512);
  sha512.Update(big);
  tar("large_sha512_after_payload",
      With(BagOf(t + "large_sha512_after_payload", large),
           {TestEntry(t + "large_sha512_after_payload/manifest-sha512.txt", '0',
                      sha512.FinishHex() + " data/big1.bin\n00 data/sub/big2.bin\n")}));
  // The payload hashed only by what the manifests before it name, and by
  // a second read for those that come after it.
  const BagFiles twoManifests = Changed(
      large, {{"manifest-sha256.txt", "00 data/a.txt\n00 data/huge.bin\n"},
              {"tagmanifest-sha1.txt", "00 bagit.txt\n00 data/a.txt\n"}}, {}, true);
  tar("manifests_first", TagFilesFirst(t + "manifests_first", twoManifests));
  // Moving both manifests to the end means that SHA-256 and SHA-1 are first asked for once the
  // payload has gone by.
  tar("sha256_manifest_after_payload",
      TagFilesFirst(t + "sha256_manifest_after_payload", twoManifests,
                    {"manifest-sha256.txt", "tagmanifest-sha1.txt"}));
  tar("md5_manifest_after_payload",
      TagFilesFirst(t + "md5_manifest_after_payload", twoManifests, {"manifest-md5.txt"}));
  tar("wrong_top", BagOf("my_archive", good));
  tar("dot_slash", BagOf("./miami.dot_slash", good));
  tar("first_dir_data", {TestEntry(t + "first_dir_data/data/", '5'),
                         TestEntry(t + "first_dir_data/data/a.txt", '0', "a")});
  // Without the type 5 entries, the folders are known only from the paths of the files in them.
  std::vector<TestEntry> noDirs;
  for (const TestEntry& e : BagOf("other", good)) {
    if (e.type != '5') noDirs.push_back(e);
  }
  tar("no_dir_entries", noDirs);
  // The two ".." undo the top folder and then climb one level above the unpacking folder; the next
  // case climbs from its very first part.
  tar("dot_dot", With(BagOf(t + "dot_dot", good),
                      {TestEntry(t + "dot_dot/../../escaped.txt", '0', "x")}));
  tar("leading_dot_dot", With(BagOf(t + "leading_dot_dot", good),
                              {TestEntry("../escaped.txt", '0', "x")}));
  // A symbolic link, a FIFO and a character device, by the tar type codes 2, 6 and 3.
  tar("skipped_kinds",
      With(BagOf(t + "skipped_kinds", good),
           {TestEntry(t + "skipped_kinds/data/link", '2', "", "/etc/passwd"),
            TestEntry(t + "skipped_kinds/data/fifo", '6'),
            TestEntry(t + "skipped_kinds/tags/dev", '3')}));
  // The manifest is made while the copy is still a regular file. The loop below then stores it as
  // a hard link (type 1), so the bag lists a file that unpacking does not produce.
  const BagFiles linked =
      Changed(good, {{"data/README-copy.txt", good.at("data/a.txt")}}, {}, true);
  std::vector<TestEntry> hardLinked;
  for (const TestEntry& e : BagOf(t + "hard_link", linked)) {
    if (e.name.ends_with("README-copy.txt")) {
      hardLinked.push_back(TestEntry(e.name, '1', "", t + "hard_link/data/a.txt"));
    } else {
      hardLinked.push_back(e);
    }
  }
  tar("hard_link", hardLinked,
      "data/README-copy.txt is stored in the tar as a hard link, which the repository does not "
      "unpack; make the tar with --hard-dereference\n");
  // The last entry needs data/a.txt as its parent folder, where a regular file already stands.
  tar("file_then_folder", With(BagOf(t + "file_then_folder", good),
                               {TestEntry(t + "file_then_folder/data/a.txt/b", '0', "b")}));
  // A payload file that cannot be opened is only noted in its own record and unpacking goes on,
  // while a tag file in the same position ends it. This case and the next cover the two outcomes.
  tar("payload_over_folder", With(BagOf(t + "payload_over_folder", good),
                                  {TestEntry(t + "payload_over_folder/data/sub", '0', "s")}));
  tar("tag_over_folder", With(BagOf(t + "tag_over_folder", good),
                              {TestEntry(t + "tag_over_folder/t/x.txt", '0', "x"),
                               TestEntry(t + "tag_over_folder/t", '0', "t")}));
  // Untar truncates the file that is already there, so the later entry's bytes are the ones that
  // count.
  tar("written_twice", With(BagOf(t + "written_twice", good),
                            {TestEntry(t + "written_twice/data/a.txt", '0', "later"),
                             TestEntry(t + "written_twice/bagit.txt", '0', "later")}));
  tar("top_is_file", With(BagOf(t + "top_is_file", good), {TestEntry(t + "top_is_file", '0')}));
  // 3000 times "a/" makes 6000 bytes, more than the 4096 that Linux accepts for a path.
  std::string deep = t + "deep/data/";
  for (int i = 0; i < 3000; ++i) deep += "a/";
  tar("deep", {TestEntry(t + "deep/", '5'), TestEntry(deep + "f", '0', "x")});
  // Four full blocks, so the size is right for a tar, but no block is a valid header.
  f.push_back({"not_a_tar", {}, std::string(2048, 'x'), "", ""});
  f.push_back({"empty", {}, "", "", ""});
  f.push_back({"letters_1921", {}, "", "fuzz/corpus/untar/bag.tar", ""});
  for (const char* corpus : {"escapes", "links", "pax_long", "sparse_contig"}) {
    f.push_back({std::string("fuzz_") + corpus, {}, "", std::string("fuzz/corpus/untar/") +
                                                        corpus + ".tar", ""});
  }
  return f;
}

TEST(TarStreamTest, VerdictsAndReasonsAreThoseOfTheUnpackedFolder) {
  for (const Fixture& fixture : Fixtures()) {
    TempDir tmp;
    // The corpus archives hold the folder miami.fuzz (or the letters bag).
    std::string name = fixture.name;
    // The corpus cases share one tar name; they do not collide because each fixture has a temp
    // folder of its own.
    if (name.starts_with("fuzz_")) name = "fuzz";
    const std::string tarPath = tmp / ("miami." + name + ".tar");
    if (!fixture.copyOf.empty()) {
      std::filesystem::copy_file(std::string(QRW_SOURCE_DIR) + "/" + fixture.copyOf, tarPath);
    } else if (!fixture.entries.empty()) {
      testing::WriteTar(tarPath, fixture.entries);
    } else {
      testing::WriteTextFile(tarPath, fixture.raw);
    }
    for (bool strict : {false, true}) {
      SCOPED_TRACE(fixture.name + (strict ? " strict" : ""));
      Verdict expected = ByUnpacking(tarPath, strict);
      expected.reason += fixture.addedLines;
      EXPECT_EQ(ByStreaming(tarPath, strict), expected);
      // Only the tar may be left: the one pass has written nothing beside it, and the unpacked
      // folder is gone.
      EXPECT_THAT(testing::ListDir(tmp.path()), ::testing::ElementsAre(filepath::Base(tarPath)));
    }
  }
}

}  // namespace
}  // namespace qrw

namespace qrw {
namespace {

// A compressed file and a tar cut short at a block boundary say so, where
// unpacking gave a reader's error or the missing manifest.
TEST(TarStreamTest, CompressedAndTruncatedFilesSaySo) {
  TempDir tmp;
  const std::string good = tmp / "good.tar";
  // The top folder matches the name miami.cut.tar used below, so the cut is the only thing wrong
  // with that file.
  testing::WriteBagTar(good, "miami.cut", testing::GoodBagFiles());
  const std::string whole = testing::ReadTextFile(good);
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // The gzip and xz bytes contain a NUL, so their lengths are given; a plain C string would end
  // there. The cut tar keeps 3 * 512 = 1536 bytes, whole blocks only, so what is missing shows by
  // the absent end blocks and not by a partial one.
  const std::vector<Case> cases = {
      {"miami.gz.tar", std::string("\x1f\x8b\x08\x00", 4) + std::string(600, 'z'),
       "miami.gz.tar is compressed (gzip); qrw_validate reads uncompressed tar files"},
      {"miami.bz.tar", "BZh91AY&SY" + std::string(600, 'z'),
       "miami.bz.tar is compressed (bzip2); qrw_validate reads uncompressed tar files"},
      {"miami.xz.tar", std::string("\xfd" "7zXZ\0", 6) + std::string(600, 'z'),
       "miami.xz.tar is compressed (xz); qrw_validate reads uncompressed tar files"},
      {"miami.cut.tar", whole.substr(0, 3 * 512),
       "Tar file miami.cut.tar is truncated: it ends before the blocks that close a tar "
       "archive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteTextFile(tmp / c.name, c.bytes);
    Result<Validator> v = NewValidator(tmp / c.name);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->IsValid());
    EXPECT_EQ(v->Failure.message(), c.reason);
    // The file could be opened and read, so this is a verdict on the bag; kUnreadable is kept for
    // files that could not be checked at all.
    EXPECT_EQ(v->Failure.kind(), ErrorKind::kOther);
  }
}

}  // namespace
}  // namespace qrw

namespace qrw {
namespace {

// Which digests a payload file of a streamed tar got: what the manifests
// before the payload name (with MD5, which the profile's manifest uses), or
// MD5 and SHA-256 when no manifest came first.
TEST(TarStreamTest, PayloadIsHashedByTheAlgorithmsOfTheManifestsBeforeIt) {
  // One bit per algorithm. The test compares the whole mask, so a digest too many fails it just
  // like a missing one.
  constexpr int kMd5 = DigestBit(DigestAlgorithm::kMd5);
  constexpr int kSha256 = DigestBit(DigestAlgorithm::kSha256);
  constexpr int kSha512 = DigestBit(DigestAlgorithm::kSha512);
  std::string big(1 << 20, 'b');  // read by a worker from the tar
  BagFiles files = GoodBagFiles();
  files["data/big.bin"] = big;
  files["manifest-md5.txt"] = testing::Md5ManifestOf(files);
  BagFiles withSha512 = files;
  // The digest need not be right: the manifest's presence selects the algorithm, and StreamTar is
  // expected to succeed regardless.
  withSha512["manifest-sha512.txt"] = "00 data/a.txt\n";
  BagFiles sha512Only = withSha512;
  sha512Only.erase("manifest-md5.txt");
  struct Case {
    const char* what;
    std::vector<TestEntry> entries;
    int payloadDigests;
  };
  const std::string top = "miami.order";
  // In the last case the MD5 manifest comes first, so SHA-256 is never computed, and the SHA-512
  // bit can only come from the second read.
  const std::vector<Case> cases = {
      {"an MD5 manifest first", TagFilesFirst(top, files), kMd5},
      {"MD5 and SHA-512 manifests first", TagFilesFirst(top, withSha512), kMd5 | kSha512},
      {"a SHA-512 manifest first, no MD5 one", TagFilesFirst(top, sha512Only), kMd5 | kSha512},
      {"the payload first", testing::BagEntries(top, files), kMd5 | kSha256},
      {"a SHA-512 manifest after the payload", TagFilesFirst(top, withSha512,
                                                             {"manifest-sha512.txt"}),
       kMd5 | kSha512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string tarPath = tmp / "miami.order.tar";
    testing::WriteTar(tarPath, c.entries);
    StreamedTar streamed = StreamTar(tarPath);
    // Image is set only when there is no error, so the test must stop here before it is
    // dereferenced.
    ASSERT_EQ(streamed.Result.ErrorMessage, "");
    // A small file and one of 1 MiB, as the two are hashed in different ways and must end with the
    // same set of digests.
    for (const char* rel : {"miami.order/data/a.txt", "miami.order/data/big.bin"}) {
      const TarImage::FileEntry* file = streamed.Image->FindFile(rel);
      ASSERT_NE(file, nullptr) << rel;
      EXPECT_EQ(static_cast<int>(file->have), c.payloadDigests) << rel;
    }
  }
}

}  // namespace
}  // namespace qrw
