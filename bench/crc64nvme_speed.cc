// How fast the CRC-64/NVME of a download is computed on one core, beside
// the MD5 that every download computes anyway (OpenSSL's) on the same
// buffer in the same run: the CRC must stay well under the MD5's cost and
// reach at least 2 GB/s, so that it never limits a transfer.
//
//   crc64nvme_speed [MiB of data, default 256] [rounds, default 5]
//
// Prints GB/s (10^9 bytes a second, best of the rounds) of the CRC as the
// fetch uses it, of its table loop alone, and of MD5, and their ratios.
// Exit status 1 when the CRC stays under 2 GB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "platform/crc64nvme.h"
#include "platform/digest.h"

namespace {

// The best rate of `rounds` runs of `work` over `bytes` bytes, in GB/s.
double BestRate(int rounds, size_t bytes, const std::function<void()>& work) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / seconds / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<uint8_t> data(mib << 20);
  std::mt19937_64 random(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = random();
    std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, data.begin() + static_cast<long>(i));
  }
  // Fed in 1 MiB pieces, as a connection's read buffer hands them on.
  constexpr size_t kPiece = size_t{1} << 20;
  volatile uint64_t sink = 0;
  const double crc = BestRate(rounds, data.size(), [&] {
    qrw::Crc64Nvme c;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      c.Update(data.data() + at, std::min(kPiece, data.size() - at));
    }
    sink = c.Value();
  });
  const double tables = BestRate(rounds, data.size(), [&] {
    sink = qrw::crc64nvme_internal::UpdateWithTables(~uint64_t{0}, data.data(), data.size());
  });
  const double md5 = BestRate(rounds, data.size(), [&] {
    qrw::Digest d(qrw::DigestAlgorithm::kMd5);
    for (size_t at = 0; at < data.size(); at += kPiece) {
      d.Update(data.data() + at, std::min(kPiece, data.size() - at));
    }
    sink = d.Finish()[0];
  });
  (void)sink;
  std::printf("%zu MiB, best of %d rounds, one core\n", mib, rounds);
  std::printf("crc64nvme (%s): %6.2f GB/s\n",
              qrw::crc64nvme_internal::HaveCarrylessMultiply() ? "carry-less multiply"
                                                               : "tables",
              crc);
  std::printf("crc64nvme tables only:       %6.2f GB/s\n", tables);
  std::printf("md5 (OpenSSL):               %6.2f GB/s\n", md5);
  std::printf("crc64nvme / md5: %.1fx; tables / md5: %.1fx; goal 2 GB/s: %s\n", crc / md5,
              tables / md5, crc >= 2.0 ? "met" : "NOT met");
  return crc >= 2.0 ? 0 : 1;
}
