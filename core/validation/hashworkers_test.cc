/*
 * Runs more jobs and blocks through the worker pool than it has buffers and compares the digests
 * with ones computed directly from the same bytes. Callbacks run on worker threads and store
 * results in locals under a mutex. Those locals are declared before the inner scope that holds the
 * pool, so they outlive it, and the checks after that scope read them without the lock.
 */
#include "core/validation/hashworkers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/testbag.h"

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
    // 40 jobs of 3 blocks make 120 blocks against 16 buffers, so TakeBuffer depends on workers
    // giving blocks back while later jobs are still being started.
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
      // Drops jobs 3, 13, 23 and 33, which leaves the 36 results expected below.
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

// Jobs that read a real file themselves, between jobs fed by the producer:
// each gets the digests of its own stretch; a stretch past the end of the
// file is a read failure, and its onDone never runs.
TEST(HashWorkersTest, JobsReadTheirStretchOfAFile) {
  testing::TempDir tmp;
  std::string bytes(3 * HashWorkers::kBufferSize + 123, '\0');
  // The pattern repeats after 253 bytes, which does not divide the buffer size: 1048576 % 253 is
  // 144. Neighbouring buffer-sized chunks therefore differ, and a chunk read twice or out of order
  // changes the digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
  const std::string path = tmp / "stretches";
  testing::WriteTextFile(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Stretch {
    int64_t offset, size;
  };
  // One byte, a short unaligned stretch, the whole file over several buffers, exactly the second
  // buffer's worth, and the last ten bytes.
  const std::vector<Stretch> stretches = {
      {0, 1}, {5, 1000}, {0, static_cast<int64_t>(bytes.size())}, {1 << 20, 1 << 20},
      {static_cast<int64_t>(bytes.size()) - 10, 10}};
  std::mutex mu;
  std::map<size_t, std::vector<std::string>> done;
  std::vector<Error> failures;
  {
    HashWorkers workers;
    for (int round = 0; round < 8; ++round) {
      for (size_t k = 0; k < stretches.size(); ++k) {
        const HashWorkers::FileRange range{fd, stretches[k].offset, stretches[k].size, path};
        ASSERT_TRUE(workers.StartRead(
            range, {DigestAlgorithm::kMd5, DigestAlgorithm::kSha256},
            [&, k](const std::vector<std::string>& hex) {
              std::lock_guard<std::mutex> lock(mu);
              // The first round to finish stretch k stores its digests; the other seven fail the
              // emplace and must match what is stored.
              EXPECT_TRUE(done.emplace(k, hex).second || done[k] == hex) << k;
            },
            [&](const Error& err) { ADD_FAILURE() << err.message(); }));
      }
      // This job takes a buffer from the producer's side while reading jobs are queued. Its digest
      // is ignored.
      auto fed = workers.Start({DigestAlgorithm::kMd5}, [](const auto&) {});
      ASSERT_NE(fed, nullptr);
      HashWorkers::Buffer block = workers.TakeBuffer();
      block.size = 1;
      fed->Add(std::move(block));
      fed->Finish(true);
    }
    // Starts ten bytes before the end and asks for eleven, so exactly one byte is missing.
    const HashWorkers::FileRange pastEnd{fd, static_cast<int64_t>(bytes.size()) - 10, 11, path};
    ASSERT_TRUE(workers.StartRead(
        pastEnd, {DigestAlgorithm::kMd5},
        [&](const auto&) { ADD_FAILURE() << "digests of a stretch past the end"; },
        [&](const Error& err) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(err);
        }));
    workers.Wait();
  }
  ::close(fd);
  // Must stop the test on a mismatch: done[k] would insert an empty vector for an absent stretch,
  // and indexing that is undefined.
  ASSERT_EQ(done.size(), stretches.size());
  for (size_t k = 0; k < stretches.size(); ++k) {
    const std::string part = bytes.substr(static_cast<size_t>(stretches[k].offset),
                                          static_cast<size_t>(stretches[k].size));
    EXPECT_EQ(done[k][0], Md5Hex(part)) << k;
    EXPECT_EQ(done[k][1], Sha256Hex(part)) << k;
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind(), ErrorKind::kUnreadable);
  EXPECT_EQ(failures[0].message(), "read " + path + ": the file ended early");
}

}  // namespace
}  // namespace qrw
