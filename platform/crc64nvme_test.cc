#include "platform/crc64nvme.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qrw {
namespace {

// One bit at a time, as the CRC is defined: the reference both fast loops
// must agree with.
uint64_t BitwiseRegister(uint64_t state, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    state ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      state = (state >> 1) ^ ((state & 1) != 0 ? 0x9A6C9329AC4BC9B5 : 0);
    }
  }
  return state;
}

TEST(Crc64NvmeTest, CheckValues) {
  EXPECT_EQ(Crc64NvmeOf("123456789"), 0xAE8B14860A799888u);
  EXPECT_EQ(Crc64NvmeOf(""), 0u);
  EXPECT_EQ(Crc64NvmeBase64(0xAE8B14860A799888u), "rosUhgp5mIg=");
  EXPECT_EQ(Crc64NvmeBase64(0), "AAAAAAAAAAA=");
}

// Every length around the loops' block sizes (16 bytes, the 128-byte
// rounds, the two-round minimum), at odd offsets and from a register that
// is not the initial one, fed whole and in uneven pieces.
TEST(Crc64NvmeTest, FastLoopsAgreeWithTheDefinition) {
  std::mt19937_64 random(7);
  std::vector<uint8_t> data(5000);
  for (uint8_t& b : data) {
    b = static_cast<uint8_t>(random());
  }
  const bool clmul = crc64nvme_internal::HaveCarrylessMultiply();
  for (size_t size = 0; size <= 1100; size += (size < 300 ? 1 : 37)) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      const uint8_t* p = data.data() + offset;
      const uint64_t start = random();
      const uint64_t want = BitwiseRegister(start, p, size);
      ASSERT_EQ(crc64nvme_internal::UpdateWithTables(start, p, size), want) << size;
      if (clmul) {
        ASSERT_EQ(crc64nvme_internal::UpdateWithCarrylessMultiply(start, p, size), want) << size;
      }
    }
  }
  Crc64Nvme pieces;
  for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 1021 + 1) {
    pieces.Update(data.data() + at, std::min(piece, data.size() - at));
  }
  EXPECT_EQ(pieces.Value(), ~BitwiseRegister(~uint64_t{0}, data.data(), data.size()));
}

TEST(Crc64NvmeTest, ParsesOnlyTheHeaderForm) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{0xAE8B14860A799888}}) {
    EXPECT_EQ(ParseCrc64NvmeBase64(Crc64NvmeBase64(v)), v);
  }
  for (const char* bad : {"", "rosUhgp5mIg", "rosUhgp5mIg==", "rosUhgp5mIh=", "ros!hgp5mIg=",
                          "rosUhgp5mIgA"}) {
    EXPECT_FALSE(ParseCrc64NvmeBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qrw
