#include "platform/fanout_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace qrw {
namespace {

// Takes what it is given until it has taken `limit` bytes, then fails.
class Failing : public io::Writer {
 public:
  explicit Failing(size_t limit) : limit_(limit) {}
  Error Write(const void*, size_t size) override {
    taken_ += size;
    return taken_ > limit_ ? Error::New("full") : Error();
  }

 private:
  size_t limit_;
  size_t taken_ = 0;
};

// Every writer sees every write in order, whether the writes are handed out
// to the workers or fed on the calling thread, with any number of threads.
TEST(FanOutWriterTest, EachWriterSeesTheStreamInOrder) {
  std::string data(3 * FanOutWriter::kSmallWrite + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 977);
  const std::string want = Md5Hex(data);
  for (size_t threads : {1, 2, 3, 16}) {
    SCOPED_TRACE(threads);
    std::vector<std::unique_ptr<Digest>> digests;
    std::vector<io::Writer*> writers;
    for (int i = 0; i < 7; ++i) {
      digests.push_back(std::make_unique<Digest>(DigestAlgorithm::kMd5));
      writers.push_back(digests.back().get());
    }
    FanOutWriter fan(writers, threads);
    // Large writes, small ones and an empty one in between.
    size_t at = 0;
    for (size_t size : {FanOutWriter::kSmallWrite * 2, size_t{10}, size_t{0},
                        FanOutWriter::kSmallWrite - 1, data.size()}) {
      size = std::min(size, data.size() - at);
      ASSERT_TRUE(fan.Write(data.data() + at, size).ok());
      at += size;
    }
    for (auto& d : digests) EXPECT_EQ(d->FinishHex(), want);
  }
}

// The first failure of any writer is returned, then and ever after.
TEST(FanOutWriterTest, AFailureSticks) {
  Digest md5(DigestAlgorithm::kMd5);
  Failing failing(FanOutWriter::kSmallWrite);
  FanOutWriter fan({&md5, &failing}, 2);
  const std::string block(FanOutWriter::kSmallWrite, 'x');
  EXPECT_TRUE(fan.Write(block.data(), block.size()).ok());
  EXPECT_EQ(fan.Write(block.data(), block.size()).message(), "full");
  EXPECT_EQ(fan.Write(block.data(), 1).message(), "full");
}

}  // namespace
}  // namespace qrw
