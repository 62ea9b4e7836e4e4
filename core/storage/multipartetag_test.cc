#include "core/storage/multipartetag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/multipart_etag.h"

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

TEST(MultipartEtagTest, CandidatePartSizes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    int64_t size, parts, given;
    std::vector<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           // aws's default parts, then the other whole MiB sizes that fit
           {20 * kMiB + 3, 3, 0, {8 * kMiB, 7 * kMiB, 9 * kMiB, 10 * kMiB}},
           // a HEAD that answers for the whole object gives nothing
           {20 * kMiB + 3, 3, 20 * kMiB + 3, {8 * kMiB, 7 * kMiB, 9 * kMiB, 10 * kMiB}},
           {12, 3, 5, {5}},                               // the service's own comes first
           // eight whole MiB sizes fit: each is tried
           {16 * kMiB + 1, 2, 9 * kMiB,
            {9 * kMiB, 15 * kMiB, 16 * kMiB, 10 * kMiB, 11 * kMiB, 12 * kMiB, 13 * kMiB,
             14 * kMiB}},
           {100 * kMiB, 2, 0, {64 * kMiB}},                // fifty fit: only the common ones
           {100 * kMiB, 15, 0, {7 * kMiB}},                // parts of 7 MiB
           {108 * kMiB - 1, 12, 0, {9 * kMiB}},            // of 9 MiB
           {370 * kMiB, 8, 0,                              // of 50 MiB, and their neighbours
            {47 * kMiB, 48 * kMiB, 49 * kMiB, 50 * kMiB, 51 * kMiB, 52 * kMiB}},
           {50000 * kMiB, 10000, 0, {5 * kMiB}},           // 10,000 parts of 5 MiB still fit
           {50000 * kMiB + 1, 5001, 0, {10 * kMiB}},       // else 5 MiB doubled
           {100 * 1024 * kMiB, 6400, 0, {16 * kMiB}},      // 8 MiB doubled (and 16 MiB) once
           {int64_t{500000000} * 11 - 7, 11, 0, {500000000}},
           {3 * 1024 * kMiB, 3, 0, {1024 * kMiB}},
           {7 * kMiB, 1, 0, {7 * kMiB}},                    // one part: any size from the object's
           {7 * kMiB, 5, 0, {}},                            // nothing common fits
       }) {
    EXPECT_EQ(CandidatePartSizes(c.size, c.parts, c.given), c.want)
        << c.size << " " << c.parts << " " << c.given;
  }
}

// The ETag of parts "abcde", "fghij", "k", whatever the sizes of the
// writes; of parts of unequal sizes; of one part.
TEST(MultipartEtagTest, RecomputedFromAnyWrites) {
  const std::string want = "b9eed0a35d27354142ba9a887da50d29-3";
  MultipartEtag whole(5);
  ASSERT_TRUE(whole.Write("abcdefghijk", 11).ok());
  EXPECT_EQ(whole.Finish(), want);
  MultipartEtag pieces(5);
  for (const char* piece : {"a", "bcdefg", "", "hijk"}) {
    ASSERT_TRUE(pieces.Write(piece, std::string(piece).size()).ok());
  }
  EXPECT_EQ(pieces.Finish(), want);

  // Parts of unequal sizes: "abc", "defgh", then the last size repeated.
  MultipartEtag sized(std::vector<int64_t>{3, 5});
  ASSERT_TRUE(sized.Write("abcdefghijk", 11).ok());
  EXPECT_EQ(sized.Finish(), testing::MultipartEtagOfParts("abcdefghijk", {3, 5, 3}));

  MultipartEtag exact(11);
  ASSERT_TRUE(exact.Write("abcdefghijk", 11).ok());
  EXPECT_EQ(exact.Finish(), testing::MultipartEtagOfParts("abcdefghijk", {11}));
}

}  // namespace
}  // namespace qrw
