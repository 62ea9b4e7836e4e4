#include "platform/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qrw {
namespace {

// Values on both sides of each byte boundary read back in sequence, each
// taking the bytes its size calls for.
TEST(VarintTest, RoundTripsAcrossByteBoundaries) {
  struct Case {
    uint64_t value;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {0, 1},           {1, 1},
      {127, 1},         {128, 2},
      {16383, 2},       {16384, 3},
      {uint64_t{1} << 35, 6},
      {std::numeric_limits<uint64_t>::max(), 10},
  };
  std::string out;
  for (const Case& c : cases) {
    const size_t before = out.size();
    PutVarint(out, c.value);
    EXPECT_EQ(out.size() - before, c.bytes) << c.value;
  }
  size_t at = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(GetVarint(out, at), c.value);
  }
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(std::string(1, '\x7f'), [] { std::string s; PutVarint(s, 127); return s; }());
  EXPECT_EQ(std::string("\xac\x02"), [] { std::string s; PutVarint(s, 300); return s; }());
}

}  // namespace
}  // namespace qrw
