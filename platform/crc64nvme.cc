#include "platform/crc64nvme.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qrw {
namespace {

constexpr uint64_t kPoly = 0x9A6C9329AC4BC9B5;  // reflected

// A 64-bit register holds a polynomial of degree below 64 with the
// coefficient of x^(63-i) in bit i (the reflected order).
constexpr uint64_t TimesX(uint64_t v) { return (v >> 1) ^ ((v & 1) != 0 ? kPoly : 0); }

// x^n mod P, in the reflected order.
constexpr uint64_t XPowMod(int n) {
  uint64_t v = uint64_t{1} << 63;  // x^0
  for (int i = 0; i < n; ++i) {
    v = TimesX(v);
  }
  return v;
}

using Tables = std::array<std::array<uint64_t, 256>, 16>;

// tables[k][b]: what byte b contributes to the register when k more bytes
// follow it.
constexpr Tables MakeTables() {
  Tables t{};
  for (int b = 0; b < 256; ++b) {
    uint64_t crc = static_cast<uint64_t>(b);
    for (int bit = 0; bit < 8; ++bit) {
      crc = TimesX(crc);
    }
    t[0][b] = crc;
  }
  for (int k = 1; k < 16; ++k) {
    for (int b = 0; b < 256; ++b) {
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

uint64_t LoadLittle(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

uint64_t SixteenBytes(uint64_t crc, const uint8_t* p) {
  const uint64_t a = LoadLittle(p) ^ crc;
  const uint64_t b = LoadLittle(p + 8);
  uint64_t out = 0;
  for (int j = 0; j < 8; ++j) {
    out ^= kTables[15 - j][(a >> (8 * j)) & 0xff] ^ kTables[7 - j][(b >> (8 * j)) & 0xff];
  }
  return out;
}

#if defined(__x86_64__)
// Folding: a 128-bit lane V = L·x^64 + H (L its first 8 bytes) moved n bits
// further along the message is L·x^(n+64) + H·x^n mod P. A carry-less
// product of two reflected 64-bit values is x·a·b in the reflected 128-bit
// order, so the multipliers are x^(n+63) and x^(n-1) mod P.
constexpr uint64_t kFold1024Low = XPowMod(1024 + 63);
constexpr uint64_t kFold1024High = XPowMod(1024 - 1);
constexpr uint64_t kFold128Low = XPowMod(128 + 63);
constexpr uint64_t kFold128High = XPowMod(128 - 1);
constexpr size_t kLanes = 8;
constexpr size_t kRound = kLanes * 16;

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i v, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) uint64_t FoldBulk(uint64_t state, const uint8_t*& p,
                                                         size_t& n) {
  const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(kFold1024High),
                                       static_cast<long long>(kFold1024Low));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128High),
                                      static_cast<long long>(kFold128Low));
  __m128i lane[kLanes];
  for (size_t i = 0; i < kLanes; ++i) {
    lane[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  }
  // The register enters as the first 8 bytes' complement would.
  lane[0] = _mm_xor_si128(lane[0], _mm_cvtsi64_si128(static_cast<long long>(state)));
  p += kRound;
  n -= kRound;
  for (; n >= kRound; p += kRound, n -= kRound) {
    for (size_t i = 0; i < kLanes; ++i) {
      lane[i] = _mm_xor_si128(Fold(lane[i], k1024),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
    }
  }
  __m128i v = lane[0];
  for (size_t i = 1; i < kLanes; ++i) {
    v = _mm_xor_si128(Fold(v, k128), lane[i]);
  }
  // What is left is 16 bytes of message congruent to all that was folded;
  // fed to an empty register they give the register the bytes would have.
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), v);
  return SixteenBytes(0, rest);
}
#endif

uint64_t Update(uint64_t state, const uint8_t* data, size_t size) {
  static const bool clmul = crc64nvme_internal::HaveCarrylessMultiply();
  return clmul ? crc64nvme_internal::UpdateWithCarrylessMultiply(state, data, size)
               : crc64nvme_internal::UpdateWithTables(state, data, size);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace crc64nvme_internal {

uint64_t UpdateWithTables(uint64_t state, const uint8_t* data, size_t size) {
  for (; size >= 16; data += 16, size -= 16) {
    state = SixteenBytes(state, data);
  }
  for (; size > 0; ++data, --size) {
    state = (state >> 8) ^ kTables[0][(state ^ *data) & 0xff];
  }
  return state;
}

bool HaveCarrylessMultiply() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
#else
  return false;
#endif
}

uint64_t UpdateWithCarrylessMultiply(uint64_t state, const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  // Below two rounds the set-up costs more than the tables.
  if (size >= 2 * kRound) {
    state = FoldBulk(state, data, size);
  }
#endif
  return UpdateWithTables(state, data, size);
}

}  // namespace crc64nvme_internal

void Crc64Nvme::Update(const void* data, size_t size) {
  state_ = qrw::Update(state_, static_cast<const uint8_t*>(data), size);
}

uint64_t Crc64NvmeOf(std::string_view data) {
  Crc64Nvme crc;
  crc.Update(data);
  return crc.Value();
}

std::string Crc64NvmeBase64(uint64_t value) {
  uint8_t bytes[9] = {};  // one zero byte of padding for the last group
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  }
  std::string out;
  for (int i = 0; i < 9; i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int j = 0; j < 4; ++j) {
      out += kBase64[(group >> (18 - 6 * j)) & 63];
    }
  }
  out.back() = '=';  // 8 bytes fill 11 characters and a third of the 12th
  return out;
}

std::optional<uint64_t> ParseCrc64NvmeBase64(std::string_view text) {
  if (text.size() != 12 || text[11] != '=') {
    return std::nullopt;
  }
  // 11 characters carry 66 bits: the value, then 2 bits that must be 0.
  uint64_t value = 0;
  for (size_t i = 0; i < 11; ++i) {
    const char* at = text[i] == '\0' ? nullptr : std::strchr(kBase64, text[i]);
    if (at == nullptr) {
      return std::nullopt;
    }
    const uint64_t six = static_cast<uint64_t>(at - kBase64);
    if (i < 10) {
      value = value << 6 | six;
    } else if ((six & 3) != 0) {
      return std::nullopt;
    } else {
      value = value << 4 | six >> 2;
    }
  }
  return value;
}

}  // namespace qrw
