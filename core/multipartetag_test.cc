#include "core/multipartetag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/digest.h"

namespace qrw {
namespace {

TEST(MultipartEtagTest, PartsOfAnEtag) {
  const std::string hex = "9b2cf535f27731c974343645a3985328";
  EXPECT_EQ(MultipartEtagParts(hex + "-3"), 3);
  EXPECT_EQ(MultipartEtagParts(hex + "-10000"), 10000);
  for (const std::string& plain : {hex, hex + "-", hex + "-0", hex + "-03", hex + "-3x",
                                   hex.substr(1) + "-3", "x" + hex.substr(1) + "-3", hex + "-1234567890"}) {
    EXPECT_FALSE(MultipartEtagParts(plain).has_value()) << plain;
  }
}

TEST(MultipartEtagTest, PartSizeFits) {
  struct Case {
    int64_t part_size, size, parts;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{
           {5, 12, 3, true},    // 5 + 5 + 2
           {5, 15, 3, true},    // a full last part
           {5, 10, 3, false},   // only two parts' worth
           {5, 16, 3, false},   // a fourth part needed
           {12, 12, 1, true},   // one part: the whole object
           {12, 12, 3, false},  // a service that answers for the whole object
           {0, 12, 3, false},
           {int64_t{1} << 62, int64_t{1} << 40, 4, false},
       }) {
    EXPECT_EQ(PartSizeFits(c.part_size, c.size, c.parts), c.fits)
        << c.part_size << " " << c.size << " " << c.parts;
  }
}

// The ETag of parts "abcde", "fghij", "k": the MD5 of their MD5s in a row;
// the same whatever the sizes of the writes.
TEST(MultipartEtagTest, RecomputedFromAnyWrites) {
  std::string digests;
  for (const char* part : {"abcde", "fghij", "k"}) {
    Digest d(DigestAlgorithm::kMd5);
    d.Update(part);
    std::vector<uint8_t> raw = d.Finish();
    digests.append(raw.begin(), raw.end());
  }
  const std::string want = Md5Hex(digests) + "-3";
  MultipartEtag whole(5);
  ASSERT_FALSE(whole.Write("abcdefghijk", 11));
  EXPECT_EQ(whole.Finish(), want);
  MultipartEtag pieces(5);
  for (const char* piece : {"a", "bcdefg", "", "hijk"}) {
    ASSERT_FALSE(pieces.Write(piece, std::string(piece).size()));
  }
  EXPECT_EQ(pieces.Finish(), want);

  MultipartEtag exact(11);
  ASSERT_FALSE(exact.Write("abcdefghijk", 11));
  Digest one(DigestAlgorithm::kMd5);
  one.Update("abcdefghijk");
  std::vector<uint8_t> raw = one.Finish();
  EXPECT_EQ(exact.Finish(), Md5Hex(std::string(raw.begin(), raw.end())) + "-1");
}

}  // namespace
}  // namespace qrw
