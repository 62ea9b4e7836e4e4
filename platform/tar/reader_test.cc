/*
 * Runs tar::Reader over real files in a temporary directory: archives built by WriteTestArchive,
 * raw bytes, and archives made by the system's tar and gzip. Most tests drain the archive through
 * ReadAll, which opens it and then alternates Next with Read until Read gives 0; those that skip
 * content or need only the header drive the reader themselves. The damage tests cut, overwrite or
 * oversize an archive and check both the error and how many entries came out before it.
 */
#include "platform/tar/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "testing/temp_dir.h"
#include "testing/testarchive.h"

namespace qrw::tar {
namespace {

using testing::Dialect;
using testing::TestEntry;
using testing::WriteTestArchive;

// GoogleTest builds a new fixture for each test, so tests can reuse a name such as "t.tar" without
// meeting each other's files.
class TarReaderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before a reader opens it.
  void WriteRaw(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  struct Read {
    Header header;
    std::string content;
  };

  // Every entry with its content; the error of the read that stopped it.
  std::vector<Read> ReadAll(const std::string& path, Error* err) {
    // *err is written only on failure, so a test that calls this twice with one Error has to reset
    // it in between. An entry whose content fails midway is left out of the result, as it is added
    // only after Read has given 0.
    std::vector<Read> out;
    auto reader = Reader::Open(path);
    if (!reader.ok()) {
      *err = reader.error();
      return out;
    }
    while (true) {
      auto next = reader.value()->Next();
      if (!next.ok()) {
        *err = next.error();
        return out;
      }
      if (!next.value()) return out;
      Read r{*next.value(), ""};
      // Neither 512 nor 1 MiB is a multiple of 7, so in long contents a read can start in one read
      // block and end in the next, which readAt has to join.
      char buf[7];  // small reads, to cross block edges
      while (true) {
        auto n = reader.value()->Read(buf, sizeof buf);
        if (!n.ok()) {
          *err = n.error();
          return out;
        }
        // Only 0 ends the entry; a short count does not, since readSparse stops at each edge
        // between an extent and a hole.
        if (n.value() == 0) break;
        r.content.append(buf, n.value());
      }
      out.push_back(r);
    }
  }

  // Must stay declared before dir_, whose initializer calls it: members are initialized in order
  // of declaration.
  qrw::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(TarReaderTest, EntriesOfEveryDialect) {
  // 9 + 150 + 1 + 120 = 280 bytes, more than the name field (100) and prefix field (155) can hold
  // together, so the name has to come from an extension header.
  const std::string longName = "bag/data/" + std::string(150, 'n') + "/" + std::string(120, 'f');
  for (Dialect dialect : {Dialect::kUstar, Dialect::kPax, Dialect::kGnu}) {
    std::vector<TestEntry> entries = {
        {"bag/", '5', "", "", 1600000000},
        {"bag/bagit.txt", '0', "BagIt-Version: 0.97\n", "", 1700000001},
        {"bag/link", '2', "", "bagit.txt"},
        {"bag/hard", '1', "", "bag/bagit.txt"},
        {"bag/fifo", '6'},
        {"bag/dev", '3'},
        {"bag/empty", '0', ""},
    };
    // ustar cannot hold a name this long.
    if (dialect != Dialect::kUstar) entries.push_back({longName, '0', "long"});
    const std::string path = Path("a.tar");
    ASSERT_EQ(WriteTestArchive(path, entries, dialect), "");

    Error err;
    std::vector<Read> got = ReadAll(path, &err);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(got.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(got[i].header.name, entries[i].name);
      EXPECT_EQ(got[i].header.typeflag, entries[i].type) << entries[i].name;
      EXPECT_EQ(got[i].content, entries[i].content);
      EXPECT_EQ(got[i].header.size, static_cast<int64_t>(entries[i].content.size()));
      EXPECT_EQ(got[i].header.mtime_seconds, entries[i].mtime);
    }
    // The indexes follow the order of the table above: 2 is the symbolic link, 3 the hard link.
    EXPECT_EQ(got[2].header.linkname, "bagit.txt");
    EXPECT_EQ(got[3].header.linkname, "bag/bagit.txt");
  }
}

TEST_F(TarReaderTest, NonAsciiNamesComeBackAsStored) {
  const std::string name = "bag/data/caf\xc3\xa9/\xe6\x97\xa5.txt";
  for (Dialect dialect : {Dialect::kUstar, Dialect::kPax, Dialect::kGnu}) {
    ASSERT_EQ(WriteTestArchive(Path("u.tar"), {{name, '0', "x"}}, dialect), "");
    Error err;
    std::vector<Read> got = ReadAll(Path("u.tar"), &err);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.name, name);
  }
}

TEST_F(TarReaderTest, LargeEntryAcrossBlocksAndUnreadEntriesSkipped) {
  // The 17 bytes past 3 MiB leave 495 bytes of padding, so the step to the next header must round
  // up to whole blocks.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, an odd prime, so content shifted by 512 bytes, 1 MiB or
  // any other power of two would not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const std::string path = Path("big.tar");
  ASSERT_EQ(WriteTestArchive(path, {{"skipped", '0', big}, {"read", '0', big}}), "");

  auto reader = Reader::Open(path);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader.value()->Next().value()->name, "skipped");  // content never read
  // The first entry still has all its stored bytes left here, so Next jumps to the offset it
  // computed from the header and reads only a short block there.
  ASSERT_EQ(reader.value()->Next().value()->name, "read");
  std::string content;
  std::vector<char> buf(1 << 20);
  while (true) {
    size_t n = reader.value()->Read(buf.data(), buf.size()).value();
    if (n == 0) break;
    content.append(buf.data(), n);
  }
  EXPECT_TRUE(content == big);
  EXPECT_FALSE(reader.value()->Next().value().has_value());
  EXPECT_FALSE(reader.value()->Next().value().has_value());  // stays at the end
}

// Archives made by tar itself: every plain file's content lies at its
// data_offset; sparse entries, whose content is not stored as it reads,
// have none, and neither has an entry cut off by the end of the file.
TEST_F(TarReaderTest, DataOffsetOfPlainFilesInRealArchives) {
  const std::string src = Path("src");
  // The path of "long" has 134 characters, past the 100 of the name field. "holes" is a 3 MiB hole
  // followed by one byte of data, and "empty" checks an offset with no bytes behind it.
  ASSERT_EQ(system(("mkdir -p " + src + "/bag/data/" + std::string(120, 'd') + " && cd " + src +
                    " && printf 'BagIt-Version: 1.0\\n' > bag/bagit.txt"
                    " && head -c 700000 /dev/urandom > bag/data/big"
                    " && head -c 1000 /dev/urandom > bag/data/" + std::string(120, 'd') + "/long"
                    " && : > bag/data/empty"
                    " && truncate -s 3M bag/data/holes && printf x >> bag/data/holes")
                       .c_str()),
            0);
  struct Case {
    std::string options;
    char sparseFlag;  // how the holed file comes back
    bool expanded;    // as a pax sparse file, read with its holes
  };
  // Without -S the hole is stored as ordinary zeros and the file is a plain entry. With it, the
  // gnu format gives type 'S', which the reader does not expand, and pax gives type '0' with a
  // sparse map, which it does.
  for (const Case& c : {Case{"--format=gnu", '0', false}, Case{"--format=pax", '0', false},
                        Case{"--format=gnu -S", 'S', false}, Case{"--format=pax -S", '0', true}}) {
    SCOPED_TRACE(c.options);
    const std::string tarPath = Path("real.tar");
    ASSERT_EQ(system(("tar -C " + src + " " + c.options + " -cf " + tarPath + " bag").c_str()), 0);
    Error err;
    std::vector<Read> got = ReadAll(tarPath, &err);
    ASSERT_TRUE(err.ok()) << err.message();
    // A descriptor of the test's own, because the reader inside ReadAll, and its descriptor with
    // it, is gone by now.
    const int fd = ::open(tarPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int plain = 0;
    for (const Read& r : got) {
      SCOPED_TRACE(r.header.name);
      if (r.header.name.ends_with("/holes")) {
        EXPECT_EQ(r.header.typeflag, c.sparseFlag);
        EXPECT_EQ(r.header.sparse, c.expanded);
        if (c.expanded) {
          // For an expanded entry startSparse replaces the header's name with the real one from
          // the pax records.
          EXPECT_EQ(r.header.name, "bag/data/holes");
          EXPECT_TRUE(r.content == std::string(3 << 20, '\0') + "x");
        }
      }
      if (r.header.typeflag != kTypeRegular || r.header.sparse) {
        EXPECT_EQ(r.header.data_offset, -1);
        continue;
      }
      ++plain;
      ASSERT_GE(r.header.data_offset, 0);
      std::string at(r.content.size(), '\0');
      ASSERT_EQ(::pread(fd, at.data(), at.size(), r.header.data_offset),
                static_cast<ssize_t>(at.size()));
      EXPECT_TRUE(at == r.content);
    }
    ::close(fd);
    // Five regular files were made: bagit.txt, big, long, empty and holes. With -S the last is no
    // plain entry, which leaves four.
    EXPECT_EQ(plain, c.sparseFlag == 'S' || c.expanded ? 4 : 5);
  }
}

TEST_F(TarReaderTest, NoDataOffsetForContentPastTheEnd) {
  const std::string path = Path("t.tar");
  ASSERT_EQ(WriteTestArchive(path, {{"bag/a", '0', std::string(5000, 'a')}}, Dialect::kUstar), "");
  // The content starts at 512 and needs 5512 bytes, but the file now has 5511. makeHeader compares
  // 512 with 5511 - 5000 = 511 and so gives no offset, while Next still succeeds because the
  // header itself is whole.
  ASSERT_EQ(truncate(path.c_str(), 512 + 4999), 0);  // one byte short
  auto reader = Reader::Open(path);
  ASSERT_TRUE(reader.ok());
  auto next = reader.value()->Next();
  ASSERT_TRUE(next.ok() && next.value());
  EXPECT_EQ(next.value()->size, 5000);
  EXPECT_EQ(next.value()->data_offset, -1);
}

TEST_F(TarReaderTest, EmptyFileHasNoEntries) {
  WriteRaw(Path("empty.tar"), "");
  Error err;
  EXPECT_TRUE(ReadAll(Path("empty.tar"), &err).empty());
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(TarReaderTest, NotATarFile) {
  // Longer than one block, so the refusal comes from the checksum test and not from the short
  // first block.
  WriteRaw(Path("text.tar"), std::string(2000, 'x'));
  Error err;
  EXPECT_TRUE(ReadAll(Path("text.tar"), &err).empty());
  EXPECT_EQ(err.message(), "Unrecognized archive format");
}

TEST_F(TarReaderTest, CompressedArchiveIsRefused) {
  const std::string plain = Path("plain.tar");
  ASSERT_EQ(WriteTestArchive(plain, {{"bag/a", '0', "a"}}), "");
  ASSERT_EQ(system(("gzip -k " + plain).c_str()), 0);
  Error err;
  ReadAll(plain + ".gz", &err);
  EXPECT_TRUE(err.failed());
}

TEST_F(TarReaderTest, TruncatedAndDamagedArchives) {
  const std::string path = Path("t.tar");
  ASSERT_EQ(WriteTestArchive(path, {{"bag/a", '0', std::string(5000, 'a')}, {"bag/b", '0', "b"}},
                             Dialect::kUstar),
            "");
  // Cut inside the first entry's content.
  ASSERT_EQ(truncate(path.c_str(), 512 + 2000), 0);
  Error err;
  std::vector<Read> got = ReadAll(path, &err);
  EXPECT_TRUE(err.failed());
  EXPECT_TRUE(got.empty());

  // A header whose checksum does not match.
  ASSERT_EQ(WriteTestArchive(path, {{"bag/a", '0', "a"}, {"bag/b", '0', "b"}}, Dialect::kUstar), "");
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // The first header takes 512 bytes and its one byte of content is padded to 512, so the second
  // header starts at 1024. Changing one letter of its name alters the sum but not the stored
  // checksum.
  f.seekp(1024 + 1);  // the second header's name
  f.put('X');
  f.close();
  err = Error();
  got = ReadAll(path, &err);
  EXPECT_TRUE(err.failed());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "a");
}

// Extension headers are bounded, each and all before one entry together,
// so that a run of them cannot fill memory.
TEST_F(TarReaderTest, ExtensionHeadersAreBounded) {
  const std::string path = Path("pax.tar");
  std::string bytes;
  // Each header is below the 16 MiB limit for one, and four make about 52 MiB; the fifth brings
  // the total above 65 MiB, past the joint limit of 64 MiB.
  for (int i = 0; i < 5; ++i) {
    bytes += testing::RawPax({{"path", "bag/" + std::string(13 << 20, 'n')}});
  }
  WriteRaw(path, bytes + testing::RawEntry({"bag/a", '0'}, "a") + testing::RawEnd());
  Error err;
  EXPECT_TRUE(ReadAll(path, &err).empty());
  EXPECT_THAT(err.message(), ::testing::StartsWith("Damaged tar archive: extended headers of "));

  // One header above the 16 MiB limit. Its content is no valid pax record, but the size is refused
  // before any of it is read or parsed.
  WriteRaw(path, testing::RawEntry({"bag/big", 'x'}, std::string(17 << 20, 'x')) +
                     testing::RawEnd());
  err = Error();
  EXPECT_TRUE(ReadAll(path, &err).empty());
  EXPECT_THAT(err.message(), ::testing::StartsWith("Damaged tar archive: extended headers of "));
}

TEST_F(TarReaderTest, OpenFailureIsTheSystemError) {
  auto reader = Reader::Open(Path("missing.tar"));
  ASSERT_FALSE(reader.ok());
  // The whole text is compared, so Open must keep the system's reason and the path when it sets
  // the error's kind.
  EXPECT_EQ(reader.error().message(),
            "open " + Path("missing.tar") + ": No such file or directory");
}

}  // namespace
}  // namespace qrw::tar
