/*
 * Runs Untar on small archives built in a temporary folder, then compares the returned record and
 * the files on disk with what is expected. The cases go from a good bag through names that are
 * refused to broken archives and failed writes, and they pin the exact messages where the cause is
 * known. Snapshots of the folder taken with Tree show that a refused entry left nothing behind.
 * buildFile is also driven directly with a hand-made stream, to reach copy failures at a chosen
 * byte, and the merge with registered files works on records in memory alone. Loops that reuse an
 * archive name clean up after each round, so that one round's files cannot decide the next.
 */
#include "core/validation/tarresult.h"
#include "core/validation/untar.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/validation/bagname.h"
#include "core/validation/bagreadresult.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"
#include "testing/testarchive.h"

namespace qrw {
namespace {

using tar::testing::Dialect;
using tar::testing::TestEntry;
using tar::testing::WriteTestArchive;

// A file that cannot be opened reads as "", the same as an empty one, so a test that cares about
// the difference must also use Exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lstat looks at the link itself, so even a symbolic link that points nowhere counts as existing.
bool Exists(const std::string& path) { return fs::Lstat(path).ok(); }

// Every path under `root` (relative), with file contents, for comparing
// trees before and after.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  Error err = fs::Walk(root, [&](const std::string& path, const fs::FileInfo& info) {
    // Cutting off the root's length leaves "" for the root itself and a leading "/" on everything
    // below it, so trees under different roots can be compared.
    std::string entry = path.substr(root.size());
    // Other kinds of entry are listed by path alone; reading a FIFO here could block the test.
    if (info.is_regular()) entry += " = " + ReadFile(path);
    out.push_back(entry);
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

class UntarTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the archive `name` into the test folder and returns its path.
  std::string Archive(const std::string& name, const std::vector<TestEntry>& entries,
                      Dialect dialect = Dialect::kPax) {
    // A failed write is reported but the path is still returned, so the test goes on and may fail
    // again further down.
    std::string path = Path(name);
    EXPECT_EQ(WriteTestArchive(path, entries, dialect), "");
    return path;
  }

  // Must stay declared before dir_, which is initialized from it: members are built in the order
  // of their declaration.
  qrw::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// A bag whose entries each reach a case: a capital letter for the sort order, a 3 MiB file for a
// longer copy, a link whose folder has no entry of its own, and a "/data/" below a tag folder. The
// values of an entry are its name, type flag, content, link target and modification time.
std::vector<TestEntry> GoodBag(const std::string& top) {
  return {
      {top + "/", '5'},
      {top + "/bagit.txt", '0', "BagIt-Version: 0.97\n"},
      {top + "/bag-info.txt", '0', "Source-Organization: Miami\n"},
      {top + "/Manifest-extra.txt", '0', "x"},
      {top + "/data/", '5'},
      {top + "/data/a.txt", '0', "hello", "", 1600000000},
      {top + "/data/sub/b.bin", '0', std::string(3 << 20, 'b')},
      {top + "/links/link", '2', "", "../data/a.txt"},
      {top + "/tagdir/data/x", '0', "x"},
  };
}

TEST_F(UntarTest, GoodBagWithIngestData) {
  const std::string tarPath = Archive("miami.my_archive.tar", GoodBag("miami.my_archive"));
  TarResult r = Untar(tarPath, "miami.my_archive.tar", true);

  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.InputFile, tarPath);
  EXPECT_EQ(r.OutputDir, Path("miami.my_archive"));
  // The order is by bytes, not by alphabet: "M" is 0x4D and "b" is 0x62, so the capitalized name
  // comes first. In the archive it comes after the other two tag files.
  EXPECT_EQ(r.FilesUnpacked,
            (std::vector<std::string>{"Manifest-extra.txt", "bag-info.txt", "bagit.txt",
                                      "data/a.txt", "data/sub/b.bin", "tagdir/data/x"}));
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "Ignoring item miami.my_archive/links/link of type 2 because it's "
                            "neither a file nor a directory"}));
  // The link is not created, but its folder is.
  EXPECT_FALSE(Exists(Path("miami.my_archive/links/link")));
  EXPECT_TRUE(fs::Lstat(Path("miami.my_archive/links")).ok());
  EXPECT_EQ(ReadFile(Path("miami.my_archive/bagit.txt")), "BagIt-Version: 0.97\n");
  EXPECT_EQ(ReadFile(Path("miami.my_archive/data/sub/b.bin")), std::string(3 << 20, 'b'));

  ASSERT_EQ(r.Files.size(), 3u);
  // A payload file's Path starts at "data/", so "tagdir/data/x" becomes "data/x" here while
  // FilesUnpacked keeps the whole path. These stay in archive order, unsorted.
  EXPECT_EQ(r.FilePaths(),
            (std::vector<std::string>{"data/a.txt", "data/sub/b.bin", "data/x"}));
  const File& a = *r.Files[0];
  EXPECT_EQ(a.ErrorMessage, "");
  EXPECT_EQ(a.Identifier, "miami.my_archive/data/a.txt");
  // The MD5 digest of the five bytes "hello"; the SHA-256 digest of the same bytes follows.
  EXPECT_EQ(a.Md5, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(a.Sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(a.MimeType, "mime type disabled");
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(a.Modified.seconds, 1600000000);
  EXPECT_FALSE(a.Sha256Generated.is_zero);
  EXPECT_FALSE(a.UuidGenerated.is_zero);
  EXPECT_FALSE(a.IdentifierAssigned.is_zero);
  // Unpacking stamps the digest, the UUID and the identifier, but leaves these two times unset.
  EXPECT_TRUE(a.Created.is_zero);
  EXPECT_TRUE(a.Md5Verified.is_zero);
  // The text form of a UUID is 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.Uuid.size(), 36u);
  EXPECT_TRUE(a.NeedsSave);
  EXPECT_FALSE(a.ExistingFile);
  EXPECT_EQ(r.Files[1]->Sha256, Sha256Hex(std::string(3 << 20, 'b')));
  EXPECT_EQ(r.Files[2]->Identifier, "miami.my_archive/data/x");
  EXPECT_NE(r.Files[0]->Uuid, r.Files[1]->Uuid);
}

// The last flag turns off digests and the MIME type alone: the UUID and the identifier are still
// assigned, and the content still reaches the disk.
TEST_F(UntarTest, WithoutIngestDataNoDigestsButIdentifiers) {
  const std::string tarPath = Archive("miami.my_archive.tar", GoodBag("miami.my_archive"));
  TarResult r = Untar(tarPath, "miami.my_archive.tar", false);
  ASSERT_EQ(r.ErrorMessage, "");
  ASSERT_EQ(r.Files.size(), 3u);
  for (const auto& f : r.Files) {
    EXPECT_EQ(f->Md5, "");
    EXPECT_EQ(f->Sha256, "");
    EXPECT_EQ(f->MimeType, "");
    EXPECT_TRUE(f->Sha256Generated.is_zero);
    EXPECT_EQ(f->Uuid.size(), 36u);
    EXPECT_EQ(f->Identifier.rfind("miami.my_archive/data/", 0), 0u);
  }
  EXPECT_EQ(ReadFile(Path("miami.my_archive/data/a.txt")), "hello");
}

TEST_F(UntarTest, MultipartBagIdentifiersUseTheCleanName) {
  // The folder in the tar must carry the full name, part suffix included, to pass the top folder
  // check, while the identifier drops ".b01.of12" so that it starts with "miami.big".
  const std::string tarPath =
      Archive("miami.big.b01.of12.tar", GoodBag("miami.big.b01.of12"), Dialect::kGnu);
  TarResult r = Untar(tarPath, "miami.big.b01.of12.tar", false);
  ASSERT_EQ(r.ErrorMessage, "");
  ASSERT_FALSE(r.Files.empty());
  EXPECT_EQ(r.Files[0]->Identifier, "miami.big/data/a.txt");
}

TEST_F(UntarTest, TopFolderCheck) {
  struct Case {
    std::vector<TestEntry> entries;
    std::string untarsTo;
  } cases[] = {
      {{{"my_archive/", '5'}, {"my_archive/bagit.txt", '0', "x"}}, "my_archive"},
      // The top folder has no entry of its own: the first directory is data/.
      {{{"miami.my_archive/bagit.txt", '0', "x"}, {"miami.my_archive/data/", '5'}},
       "miami.my_archivedata/"},
      {{{"./miami.my_archive/", '5'}}, ".miami.my_archive/"},
  };
  // The message shows the entry's name with its first "/" taken out, wherever that stands:
  // "my_archive/" becomes "my_archive", but "./miami.my_archive/" loses the slash after the dot
  // and keeps the last one.
  for (const Case& c : cases) {
    const std::string tarPath = Archive("miami.my_archive.tar", c.entries);
    TarResult r = Untar(tarPath, "miami.my_archive.tar", false);
    EXPECT_EQ(r.ErrorMessage,
              "Bag 'miami.my_archive.tar' should untar to a folder named 'miami.my_archive', but "
              "it untars to '" + c.untarsTo + "'. Please repackage this bag and try again.");
    (void)fs::RemoveAll(Path("miami.my_archive"));
  }
}

TEST_F(UntarTest, ArchiveMadeWithTarCommand) {
  // GNU tar run on "./miami.my_archive" names every entry "./...".
  ASSERT_EQ(fs::MkdirAll(Path("src/miami.my_archive/data"), 0755), Error());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before tar reads it.
  std::ofstream(Path("src/miami.my_archive/data/a.txt")) << "a";
  std::string cmd = "tar -C '" + Path("src") + "' -cf '" + Path("miami.my_archive.tar") +
                    "' ./miami.my_archive";
  ASSERT_EQ(system(cmd.c_str()), 0);
  TarResult r = Untar(Path("miami.my_archive.tar"), "miami.my_archive.tar", false);
  EXPECT_EQ(r.ErrorMessage,
            "Bag 'miami.my_archive.tar' should untar to a folder named 'miami.my_archive', but it "
            "untars to '.miami.my_archive/'. Please repackage this bag and try again.");

  // The same folder archived by its own name unpacks.
  cmd = "tar -C '" + Path("src") + "' -cf '" + Path("miami.my_archive.tar") + "' miami.my_archive";
  ASSERT_EQ(system(cmd.c_str()), 0);
  r = Untar(Path("miami.my_archive.tar"), "miami.my_archive.tar", true);
  EXPECT_EQ(r.ErrorMessage, "");
  // The entry for "data/" is a folder and so not listed; only the regular file is, relative to
  // OutputDir.
  EXPECT_EQ(r.FilesUnpacked, std::vector<std::string>{"data/a.txt"});
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0]->Md5, Md5Hex("a"));
}

// Sets the type flag of the ustar header at `offset` and its checksum.
void PatchTypeFlag(const std::string& path, off_t offset, char flag) {
  // Opening for both reading and writing keeps the file's content; for writing alone it would be
  // emptied first.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char header[512];
  f.seekg(offset);
  f.read(header, sizeof header);
  header[156] = flag;
  // The checksum of a tar header is summed with its own 8 bytes, 148 to 155, read as spaces, so
  // they must be blanked after the flag is set and before the loop.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are added as unsigned; a plain char may be signed and would subtract those above 127.
  for (unsigned char c : header) sum += c;
  // Six octal digits are enough: 512 bytes of 255 sum to 130560, which is 377000 in octal. The
  // digits fill bytes 148 to 153 and the closing NUL byte 154, leaving 155 for the space.
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';
  f.seekp(offset);
  f.write(header, sizeof header);
}

// A sparse entry declaring 1 GiB once wrote 1 GiB of zeros, and a
// contiguous file ('7') was unpacked as a payload file: both are skipped
// with the warning of entries that are neither files nor directories.
TEST_F(UntarTest, SparseAndContiguousEntriesAreSkipped) {
  ASSERT_EQ(fs::MkdirAll(Path("src/miami.s/data"), 0755), Error());
  std::ofstream(Path("src/miami.s/data/a.txt")) << "a";
  ASSERT_EQ(truncate(Path("src/miami.s/data/a.txt").c_str(), 0), 0);
  { std::ofstream(Path("src/miami.s/data/sparse")) << "x"; }
  // Growing the one-byte file to 1 GiB leaves a hole behind the "x", which is what --sparse looks
  // for.
  ASSERT_EQ(truncate(Path("src/miami.s/data/sparse").c_str(), int64_t{1} << 30), 0);
  for (const char* format : {"gnu", "posix"}) {
    std::string cmd = "tar -C '" + Path("src") + "' --sparse --format=" + format + " -cf '" +
                      Path("miami.s.tar") + "' miami.s/data/sparse";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Shows that tar did store the file as sparse: written out in full, the archive would be over
    // 1 GiB.
    ASSERT_LT(fs::Stat(Path("miami.s.tar"))->size, 100000);
    TarResult r = Untar(Path("miami.s.tar"), "miami.s.tar", true, Path("out"));
    EXPECT_EQ(r.ErrorMessage, "") << format;
    EXPECT_EQ(r.Warnings, std::vector<std::string>{"Ignoring item miami.s/data/sparse of type S "
                                                   "because it's neither a file nor a directory"})
        << format;
    EXPECT_TRUE(r.Files.empty());
    EXPECT_FALSE(Exists(Path("out/miami.s/data/sparse"))) << format;
  }

  const std::string tarPath = Archive(
      "miami.c.tar", {{"miami.c/data/contiguous", '0', "abc"}, {"miami.c/data/b", '0', "b"}},
      Dialect::kUstar);
  // The ustar archive starts with the header of its first entry, so offset 0 is that of
  // "miami.c/data/contiguous".
  PatchTypeFlag(tarPath, 0, '7');
  TarResult r = Untar(tarPath, "miami.c.tar", false, Path("out"));
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"Ignoring item miami.c/data/contiguous of type 7 "
                                                 "because it's neither a file nor a directory"});
  // A skipped entry does not stop the unpacking: the file after it is still written.
  EXPECT_EQ(r.FilesUnpacked, std::vector<std::string>{"data/b"});
}

// A FIFO as the tar file has no writer: it fails at once instead of
// waiting for one.
TEST_F(UntarTest, FifoAsTarFileFailsWithoutBlocking) {
  ASSERT_EQ(mkfifo(Path("miami.f.tar").c_str(), 0600), 0);
  TarResult r = Untar(Path("miami.f.tar"), "miami.f.tar", false);
  EXPECT_EQ(r.ErrorMessage, "Could not open file " + Path("miami.f.tar") + " for untarring: open " +
                                Path("miami.f.tar") + ": not a regular file (a FIFO)");
}

TEST_F(UntarTest, WithoutDirectoryEntriesNothingIsChecked) {
  const std::string tarPath =
      Archive("miami.my_archive.tar", {{"other/bagit.txt", '0', "x"}, {"other/data/a", '0', "a"}});
  TarResult r = Untar(tarPath, "miami.my_archive.tar", false);
  EXPECT_EQ(r.ErrorMessage, "");
  // Without an entry of type '5' the name check never runs, so a folder unlike the tar file's name
  // is accepted. The identifier below still comes from the tar file's name, not from "other".
  EXPECT_EQ(r.OutputDir, Path("other"));
  EXPECT_EQ(r.FilesUnpacked, (std::vector<std::string>{"bagit.txt", "data/a"}));
  EXPECT_EQ(r.Files[0]->Identifier, "miami.my_archive/data/a");
}

TEST_F(UntarTest, EntriesLeadingOutAreRefused) {
  // Unpacking into a private folder beside the tar file: nothing may appear
  // anywhere else.
  const std::string priv = Path("private");
  ASSERT_EQ(fs::MkdirAll(priv, 0755), Error());
  // Three of the names end beside the private folder. The third climbs out and comes back in, so
  // its final path lies inside; it is refused for the way it takes.
  for (const std::string name :
       {"miami.my_archive/../../evil.txt", "../evil.txt", "../private/miami.my_archive/x",
        "miami.my_archive/data/../../../evil.txt"}) {
    const std::string tarPath = Archive(
        "miami.my_archive.tar",
        {{"miami.my_archive/", '5'}, {"miami.my_archive/bagit.txt", '0', "ok"}, {name, '0', "evil"}});
    TarResult r = Untar(tarPath, "miami.my_archive.tar", false, priv);
    EXPECT_EQ(r.ErrorMessage, "Tar entry '" + name +
                                  "' leads outside the folder the bag unpacks into and was not "
                                  "unpacked. Please repackage this bag and try again.");
    // Entries before the refused one stay unpacked and listed; the error does not undo them.
    EXPECT_EQ(r.FilesUnpacked, std::vector<std::string>{"bagit.txt"});
    // Compares the whole test folder, not just the private one, so a file written beside it would
    // show up as an extra path.
    EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"", "/miami.my_archive.tar = " +
                                                            ReadFile(tarPath),
                                                    "/private", "/private/miami.my_archive",
                                                    "/private/miami.my_archive/bagit.txt = ok"}))
        << name;
    // The next round expects exactly one bagit.txt, so what this round unpacked has to go.
    ASSERT_EQ(fs::RemoveAll(priv + "/miami.my_archive"), Error());
  }
}

TEST_F(UntarTest, EntryNamingTheTarFileItselfIsRefused) {
  // Unpacked beside the tar file, these entries would land on the archive
  // being read; a hard link to it under another name is the same file.
  for (const std::string name : {"miami.my_archive.tar", "miami.my_archive/../miami.my_archive.tar",
                                 "hardlink.tar"}) {
    const std::string tarPath = Archive(
        "miami.my_archive.tar", {{"miami.my_archive/", '5'}, {name, '0', "overwritten"},
                                 {"miami.my_archive/bagit.txt", '0', std::string(5000, 'x')}});
    // The link is made anew in each round, after the archive is written, so that it names the
    // archive of this round.
    ASSERT_EQ(link(tarPath.c_str(), Path("hardlink.tar").c_str()), 0);
    const std::string before = ReadFile(tarPath);
    TarResult r = Untar(tarPath, "miami.my_archive.tar", false);
    EXPECT_EQ(r.ErrorMessage, "Tar entry '" + name +
                                  "' would overwrite the tar file itself and was not unpacked. "
                                  "Please repackage this bag and try again.");
    EXPECT_EQ(ReadFile(tarPath), before) << name;
    ASSERT_EQ(unlink(Path("hardlink.tar").c_str()), 0);
  }
}

TEST_F(UntarTest, PrivateFolderLeavesExistingSiblingAlone) {
  // The user's own folder of the bag's name stays exactly as it was.
  ASSERT_EQ(fs::MkdirAll(Path("miami.my_archive/data"), 0755), Error());
  std::ofstream(Path("miami.my_archive/bagit.txt")) << "mine";
  std::ofstream(Path("miami.my_archive/data/a.txt")) << "my own a";
  // Taken before the archive is unpacked; the same listing at the end proves that no file was
  // added, changed or removed.
  const std::vector<std::string> before = Tree(Path("miami.my_archive"));

  const std::string tarPath = Archive("miami.my_archive.tar", GoodBag("miami.my_archive"));
  std::string tmpl = Path("miami.my_archive.tar.XXXXXX");
  // mkdtemp replaces the X's in place, so from here on tmpl holds the name of the folder that was
  // created.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  TarResult r = Untar(tarPath, "miami.my_archive.tar", true, tmpl);
  EXPECT_EQ(r.ErrorMessage, "");
  // The unpacking folder moves OutputDir only; InputFile still names the archive where it lies.
  EXPECT_EQ(r.InputFile, tarPath);
  EXPECT_EQ(r.OutputDir, tmpl + "/miami.my_archive");
  EXPECT_EQ(r.FilesUnpacked.size(), 6u);
  EXPECT_EQ(r.FilesUnpacked[0], "Manifest-extra.txt");
  EXPECT_EQ(ReadFile(tmpl + "/miami.my_archive/data/a.txt"), "hello");
  EXPECT_EQ(Tree(Path("miami.my_archive")), before);
}

TEST_F(UntarTest, NotATarEmptyFileAndMissingFile) {
  std::ofstream(Path("miami.text.tar")) << std::string(4000, 'x');
  TarResult r = Untar(Path("miami.text.tar"), "miami.text.tar", false);
  EXPECT_EQ(r.ErrorMessage,
            "Error reading tar file header: Unrecognized archive format. Either this is not a tar "
            "file, or the file is corrupt.");
  EXPECT_EQ(r.OutputDir, "");

  std::ofstream(Path("miami.empty.tar")).close();
  // A file of no bytes counts as an archive without entries, not as a broken one: there is no
  // error, and OutputDir stays empty because no entry set it.
  r = Untar(Path("miami.empty.tar"), "miami.empty.tar", false);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.OutputDir, "");
  EXPECT_TRUE(r.FilesUnpacked.empty());
  // Neither run may create a folder, not even the one that fails at the first header.
  EXPECT_EQ(Tree(dir_).size(), 3u);  // the folder and the two files

  r = Untar(Path("miami.missing.tar"), "miami.missing.tar", false);
  EXPECT_EQ(r.ErrorMessage, "Could not open file " + Path("miami.missing.tar") +
                                " for untarring: open " + Path("miami.missing.tar") +
                                ": No such file or directory");
}

TEST_F(UntarTest, BagNameWithoutInstitution) {
  const std::string tarPath = Archive("noinstitution.tar", GoodBag("noinstitution"));
  TarResult r = Untar(tarPath, "noinstitution.tar", false);
  // The expected text is taken from the function that makes it, so a change of its wording does
  // not break this test. The bag name is checked before anything is written, hence no folder
  // below.
  EXPECT_EQ(r.ErrorMessage, GetInstitutionFromBagName("noinstitution.tar").error().message());
  EXPECT_FALSE(Exists(Path("noinstitution")));
}

// Failures differ by what they hit: a tag file or a parent folder that cannot be made stops the
// unpacking with the record's ErrorMessage, while a payload file that cannot be opened gets the
// message on its own File.
TEST_F(UntarTest, WriteFailures) {
  // A tag file where a directory already stands.
  ASSERT_EQ(fs::MkdirAll(Path("miami.a/bagit.txt"), 0755), Error());
  std::string tarPath = Archive("miami.a.tar", {{"miami.a/", '5'}, {"miami.a/bagit.txt", '0', "x"}});
  TarResult r = Untar(tarPath, "miami.a.tar", false);
  EXPECT_EQ(r.ErrorMessage, "Error copying file from tar archive to '" + Path("miami.a/bagit.txt") +
                                "': open " + Path("miami.a/bagit.txt") + ": Is a directory");

  // A folder where a file of the same name was unpacked before.
  tarPath = Archive("miami.b.tar", {{"miami.b/", '5'}, {"miami.b/data", '0', "x"},
                                    {"miami.b/data/a", '0', "a"}});
  r = Untar(tarPath, "miami.b.tar", false);
  // Only the start is compared, since the cause that follows is left open here.
  EXPECT_EQ(r.ErrorMessage.rfind("Could not create destination file '" + Path("miami.b/data/a") +
                                     "' while unpacking tar archive: ",
                                 0),
            0u)
      << r.ErrorMessage;

  // A payload file that cannot be created: recorded, unpacking goes on.
  ASSERT_EQ(fs::MkdirAll(Path("miami.c/data/a"), 0755), Error());
  tarPath = Archive("miami.c.tar", {{"miami.c/", '5'}, {"miami.c/data/a", '0', "a"},
                                    {"miami.c/bagit.txt", '0', "x"}});
  r = Untar(tarPath, "miami.c.tar", true);
  // The archive's error stays empty although data/a failed, and bagit.txt, which comes after it,
  // is still unpacked.
  EXPECT_EQ(r.ErrorMessage, "");
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0]->ErrorMessage, "Error opening writing to " + Path("miami.c/data/a") +
                                          ": open " + Path("miami.c/data/a") + ": Is a directory");
  EXPECT_EQ(r.Files[0]->Uuid.size(), 36u);
  EXPECT_EQ(r.FilesUnpacked, (std::vector<std::string>{"bagit.txt", "data/a"}));
}

TEST_F(UntarTest, TruncatedPayloadIsRecordedWithoutDigests) {
  const std::string tarPath = Archive(
      "miami.t.tar", {{"miami.t/", '5'}, {"miami.t/data/big", '0', std::string(100000, 'z')}},
      Dialect::kUstar);
  // The archive is cut at 51536 bytes, inside the 100000 bytes of content: the headers are whole,
  // but the copy runs out of data.
  ASSERT_EQ(truncate(tarPath.c_str(), 3 * 512 + 50000), 0);
  TarResult r = Untar(tarPath, "miami.t.tar", true);
  // The cut is reported twice: on the payload file, whose copy failed, and on the archive, when
  // the next header is read.
  EXPECT_EQ(r.ErrorMessage.rfind("Error reading tar file header: ", 0), 0u) << r.ErrorMessage;
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0]->ErrorMessage.rfind(
                "Error copying file from tar archive to '" + Path("miami.t/data/big") + "': ", 0),
            0u)
      << r.Files[0]->ErrorMessage;
  // Digests asked for are left empty when the copy is incomplete, so a digest of half a file
  // cannot pass for the file's own.
  EXPECT_EQ(r.Files[0]->Md5, "");
  EXPECT_EQ(r.Files[0]->Sha256, "");
}

// A content stream that ends early or fails, as a broken archive would.
class ShortReader : public io::Reader {
 public:
  ShortReader(std::string data, bool failAtEnd) : data_(std::move(data)), fail_(failAtEnd) {}
  Result<size_t> Read(void* buf, size_t size) override {
    // The end is looked at only once all the data was handed out, so the failing kind delivers
    // every byte before its error, and the other kind returns 0 as a normal end of stream.
    if (pos_ == data_.size()) {
      if (fail_) return Error::New("Truncated tar archive");
      return size_t{0};
    }
    // Gives at most what the caller has room for; the rest waits at pos_ for the next call.
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_;
};

TEST_F(UntarTest, BuildFileRecordsFailedAndShortCopies) {
  ASSERT_EQ(fs::MkdirAll(Path("bag/data"), 0755), Error());
  ShortReader shortOne("abc", false);
  // The stream ends cleanly after 3 bytes where 10 were declared, so the shortfall shows only in
  // the count.
  auto f = buildFile(shortOne, dir_, "bag/data/short", 10, Timestamp(), true);
  EXPECT_EQ(f->ErrorMessage, "Error copying file from tar archive to '" + Path("bag/data/short") +
                                 "': copied 3 of 10 bytes");
  EXPECT_EQ(f->Md5, "");
  // The bag's folder is cut off the path, even for a file whose copy failed.
  EXPECT_EQ(f->Path, "data/short");

  ShortReader failing("abc", true);
  // All 3 declared bytes arrive before the error, so a count alone would call this copy complete;
  // the reader's error must still be recorded.
  f = buildFile(failing, dir_, "bag/data/failing", 3, Timestamp(), false);
  EXPECT_EQ(f->ErrorMessage, "Error copying file from tar archive to '" + Path("bag/data/failing") +
                                 "': Truncated tar archive");

  ShortReader whole("abc", false);
  f = buildFile(whole, dir_, "bag/data/whole", 3, Timestamp::FromUnix(5, 0), true);
  EXPECT_EQ(f->ErrorMessage, "");
  EXPECT_EQ(f->Md5, Md5Hex("abc"));
  EXPECT_EQ(f->Modified, Timestamp::FromUnix(5, 0));
  struct stat st{};
  ASSERT_EQ(stat(Path("bag/data/whole").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The file is created with 0644 less the process's mask: 0644 under a mask of 022, 0600 under
  // 077.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  ShortReader outside("abc", false);
  // Joined to "bag", the name would land on data/x beside it, which the next lines show was not
  // created.
  f = buildFile(outside, Path("bag"), "../data/x", 3, Timestamp(), false);
  EXPECT_NE(f->ErrorMessage, "");
  EXPECT_FALSE(Exists(Path("data/x")));
}

// NeedsSave keeps its default, which the merge test expects to be true before anything is merged.
std::shared_ptr<File> FileAt(std::string path, std::string md5) {
  auto f = std::make_shared<File>();
  f->Path = std::move(path);
  f->Md5 = std::move(md5);
  return f;
}

// Makes a record as the registry would return it. An empty `md5` gives a file without any
// checksum, and an empty `ingestTimes` one without events.
std::shared_ptr<GenericFile> Registered(std::string identifier, std::string md5,
                                        std::vector<int64_t> ingestTimes) {
  auto gf = std::make_shared<GenericFile>();
  gf->Identifier = std::move(identifier);
  gf->URI = "https://s3.amazonaws.com/preservation/" + gf->Identifier;
  if (!md5.empty()) {
    gf->ChecksumAttributes = {
        std::make_shared<ChecksumAttribute>(ChecksumAttribute{"sha256", {}, md5}),
        std::make_shared<ChecksumAttribute>(ChecksumAttribute{"md5", {}, md5})};
  }
  for (int64_t t : ingestTimes) {
    auto e = std::make_shared<PremisEvent>();
    e->EventType = "ingest";
    e->DateTime = Timestamp::FromUnix(t, 0);
    gf->Events.push_back(e);
    // A null follows each event, so the search for the last ingest has to step over nulls,
    // including one at the very end of the list.
    gf->Events.push_back(nullptr);
  }
  return gf;
}

TEST(TarResultTest, MergeExistingFilesAndHelpers) {
  TarResult r;
  // With no files, "any" questions answer false and the "all" question true.
  EXPECT_FALSE(r.AnyFilesNeedSaving());
  EXPECT_TRUE(r.AllFilesCopiedToPreservation());
  EXPECT_FALSE(r.AnyFilesCopiedToPreservation());

  r.Files = {FileAt("data/same", "aaa"), FileAt("data/changed", "bbb"),
             FileAt("data/nomd5", "ccc"), FileAt("data/new", "ddd"), FileAt("data/same", "dup")};
  // Compares pointers, not contents: the fifth file has the same path, and the first must be the
  // one returned.
  EXPECT_EQ(r.GetFileByPath("data/same"), r.Files[0]);
  EXPECT_EQ(r.GetFileByPath("data/none"), nullptr);
  EXPECT_TRUE(r.AnyFilesNeedSaving());
  EXPECT_FALSE(r.AllFilesCopiedToPreservation());

  // An identifier such as "inst/bag/data/same" is matched by what follows the bag's name,
  // "data/same". The one without such a part and the null must be passed over without ending the
  // merge.
  r.MergeExistingFiles({
      Registered("inst/bag/data/same", "aaa", {100, 200}),
      Registered("inst/bag/data/changed", "BBB", {100}),
      Registered("inst/bag/data/nomd5", "", {}),
      Registered("not-an-identifier", "zzz", {}),
      nullptr,
  });
  const File& same = *r.Files[0];
  EXPECT_TRUE(same.ExistingFile);
  EXPECT_FALSE(same.NeedsSave);
  EXPECT_EQ(same.StorageURL, "https://s3.amazonaws.com/preservation/inst/bag/data/same");
  EXPECT_EQ(same.StorageMd5, "aaa");
  EXPECT_EQ(same.StoredAt, Timestamp::FromUnix(200, 0));  // the last ingest event

  EXPECT_TRUE(r.Files[1]->ExistingFile);
  // The registry has "BBB" and the file "bbb", so the comparison also minds upper and lower case.
  EXPECT_TRUE(r.Files[1]->NeedsSave);  // digest differs: a new version
  EXPECT_EQ(r.Files[1]->StorageURL, "");
  EXPECT_TRUE(r.Files[2]->ExistingFile);
  // A registered file without an MD5 digest cannot be shown to be the same, so it is still to be
  // saved.
  EXPECT_TRUE(r.Files[2]->NeedsSave);
  EXPECT_FALSE(r.Files[3]->ExistingFile);
  EXPECT_FALSE(r.Files[4]->ExistingFile);  // only the first of a path is found

  // Only the first file has a StorageURL at this point, which is enough for "any"; the others need
  // saving and have none, which fails "all".
  EXPECT_TRUE(r.AnyFilesCopiedToPreservation());
  EXPECT_FALSE(r.AllFilesCopiedToPreservation());
  // A URL alone settles it: four of the files still have NeedsSave set, and yet all count as
  // copied.
  for (auto& f : r.Files) f->StorageURL = "https://x/y/z";
  EXPECT_TRUE(r.AllFilesCopiedToPreservation());
}

}  // namespace
}  // namespace qrw
