#include "core/validation/tarimage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/validation/tarstream.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"
#include "testing/testbag.h"

namespace qrw {
namespace {

// The image walks its folders and files in the order a walk of the
// unpacked folder takes: byte order within each folder, a folder's
// entries right after it. Names that share long prefixes and differ by a
// separator against a lower byte ('.', '-', ' ') are where a faster sort
// could go wrong.
TEST(TarImageTest, WalksInTheOrderOfTheUnpackedFolder) {
  const std::vector<std::string> files = {
      "bag/data/a",
      "bag/data/a.b",
      "bag/data/a-b",
      "bag/data/a b",
      "bag/data/ab",
      "bag/data/d/b/c",
      "bag/data/d.b",
      "bag/data/long_common_prefix_1/x",
      "bag/data/long_common_prefix_1.x",
      "bag/data/long_common_prefix_10",
      "bag/data/long_common_prefix_1-/y",
      "bag/data/long_common_prefix_1 ",
      "bag/data/\xc3\xa9t\xc3\xa9",
      "bag/data/\xff",
      "bag/data/Z",
      "bag/manifest-md5.txt",
      "bag/bagit.txt",
  };
  TarImage image("/bags");
  uint32_t order = 0;
  std::vector<std::string> expected = {"/bags/bag"};
  for (const std::string& rel : files) {
    const std::string parent = rel.substr(0, rel.rfind('/'));
    ASSERT_TRUE(image.MakeFolders(parent).ok()) << rel;
    ASSERT_TRUE(image.PutFile(rel, ++order, 0).ok()) << rel;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      expected.push_back("/bags/" + rel.substr(0, slash));
    }
    expected.push_back("/bags/" + rel);
  }
  image.Finish();
  std::sort(expected.begin(), expected.end(), fs::WalksBefore);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

  std::vector<std::string> walked;
  ASSERT_TRUE(image.WalkTypes("/bags/bag", [&](const std::string& path, bool) {
    walked.push_back(path);
    return Error();
  }).ok());
  EXPECT_EQ(walked, expected);
}

// The whole of `path` in `image`, or the error that ended the reading.
Result<std::string> ReadAll(const TarImage& image, const std::string& path) {
  Result<std::unique_ptr<io::Reader>> file = image.OpenRegular(path);
  if (!file.ok()) return file.error();
  std::string text;
  char buf[7];  // short reads, so that the end is reached in many steps
  for (;;) {
    Result<size_t> n = file.value()->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return text;
    text.append(buf, n.value());
  }
}

// Tag files and manifests are read again from the tar file, not held: they
// read as they were streamed, and a tar file changed since, or gone before
// they are first read, gives an error instead of other bytes.
TEST(TarImageTest, TextsAreReadFromTheTarAndCheckedAgainstWhatWasHashed) {
  testing::TempDir tmp;
  const std::string tar = tmp / "miami.t.tar";
  const testing::BagFiles files = testing::GoodBagFiles();
  const std::string manifest = files.at("manifest-md5.txt");
  struct Case {
    std::string name;
    void (*change)(const std::string& tar, size_t manifestAt);
    ErrorKind kind;  // kOther: no error
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&, size_t) {}, ErrorKind::kOther},
      {"one byte changed",
       [](const std::string& path, size_t at) {
         std::string bytes = testing::ReadTextFile(path);
         bytes[at] = bytes[at] == '0' ? '1' : '0';
         testing::WriteTextFile(path, bytes);
       },
       ErrorKind::kMismatch},
      {"cut inside the manifest",
       [](const std::string& path, size_t at) {
         std::filesystem::resize_file(path, at + 3);
       },
       ErrorKind::kMismatch},
      {"removed", [](const std::string& path, size_t) { std::filesystem::remove(path); },
       ErrorKind::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteBagTar(tar, "miami.t", files);
    StreamedTar streamed = StreamTar(tar);
    ASSERT_EQ(streamed.Result.ErrorMessage, "");
    const size_t at = testing::ReadTextFile(tar).find(manifest);
    ASSERT_NE(at, std::string::npos);
    c.change(tar, at);
    Result<std::string> read = ReadAll(*streamed.Image, tmp / "miami.t/manifest-md5.txt");
    if (c.kind == ErrorKind::kOther) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(read.value(), manifest);
      // Read once more, as the strict checks do.
      EXPECT_EQ(ReadAll(*streamed.Image, tmp / "miami.t/manifest-md5.txt").value(), manifest);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind(), c.kind) << read.error().message();
    }
  }
}

}  // namespace
}  // namespace qrw
