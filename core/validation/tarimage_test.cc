#include "core/validation/tarimage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.h"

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
    ASSERT_FALSE(image.MakeFolders(parent)) << rel;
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
  ASSERT_FALSE(image.WalkTypes("/bags/bag", [&](const std::string& path, bool) {
    walked.push_back(path);
    return Error();
  }));
  EXPECT_EQ(walked, expected);
}

}  // namespace
}  // namespace qrw
