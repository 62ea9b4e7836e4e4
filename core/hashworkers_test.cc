#include "core/hashworkers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace qrw {
namespace {

// More jobs and blocks than there are buffers: every kept job gets the
// digests of its own bytes in order, a dropped one runs nothing, and the
// producer never waits for good.
TEST(HashWorkersTest, EachJobHashesItsBlocksInOrder) {
  std::mutex mu;
  std::map<int, std::vector<std::string>> done;
  std::map<int, std::string> content;
  {
    HashWorkers workers;
    for (int j = 0; j < 40; ++j) {
      auto job = workers.Start({DigestAlgorithm::kMd5, DigestAlgorithm::kSha256},
                               [&, j](const std::vector<std::string>& hex) {
                                 std::lock_guard<std::mutex> lock(mu);
                                 done[j] = hex;
                               });
      ASSERT_NE(job, nullptr);
      for (int b = 0; b < 3; ++b) {
        HashWorkers::Buffer block = workers.TakeBuffer();
        std::string text = "job " + std::to_string(j) + " block " + std::to_string(b) + ";";
        std::memcpy(block.data.get(), text.data(), text.size());
        block.size = text.size();
        job->Add(std::move(block));
        content[j] += text;
      }
      job->Finish(/*keep=*/j % 10 != 3);
    }
    workers.Wait();
  }
  EXPECT_EQ(done.size(), 36u);
  for (const auto& [j, hex] : done) {
    ASSERT_EQ(hex.size(), 2u);
    EXPECT_EQ(hex[0], Md5Hex(content[j])) << j;
    EXPECT_EQ(hex[1], Sha256Hex(content[j])) << j;
  }
  EXPECT_EQ(done.count(3), 0u);
}

}  // namespace
}  // namespace qrw
