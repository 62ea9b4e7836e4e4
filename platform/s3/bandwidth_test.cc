#include "platform/s3/bandwidth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/s3/object_body.h"
#include "platform/s3/session.h"
#include "testing/local_s3_server.h"
#include "testing/scoped_env.h"

namespace qrw::s3 {
namespace {

using Clock = Bandwidth::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int64_t kMiB = int64_t{1} << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(BandwidthTest, WaitsPayBackWhatWasTakenBeyondTheRate) {
  const Clock::time_point t0 = Clock::now();
  Bandwidth cap(kMiB, t0);
  EXPECT_EQ(cap.burst(), kMiB / 8);
  EXPECT_EQ(cap.slice(), static_cast<size_t>(kMiB / 16));

  // The bucket starts empty: each take waits its own bytes' time, behind
  // those taken before it.
  EXPECT_NEAR(Seconds(cap.Take(kMiB / 16, t0)), 1.0 / 16, 1e-6);
  EXPECT_NEAR(Seconds(cap.Take(kMiB / 16, t0)), 2.0 / 16, 1e-6);
  // Once the debt is paid, the same take waits its own time again.
  EXPECT_NEAR(Seconds(cap.Take(kMiB / 16, t0 + milliseconds(125))), 1.0 / 16, 1e-6);

  // A long idle spell saves up one burst and no more.
  const Clock::time_point later = t0 + std::chrono::seconds(10);
  EXPECT_EQ(cap.Take(kMiB / 8, later), Clock::duration::zero());
  EXPECT_NEAR(Seconds(cap.Take(kMiB, later)), 1.0, 1e-6);

  // A clock that seems to go back refills nothing.
  EXPECT_NEAR(Seconds(cap.Take(0, t0)), 1.0, 1e-6);
}

TEST(BandwidthTest, SmallRatesKeepAUsableBurstAndSlice) {
  Bandwidth slow(100);
  EXPECT_EQ(slow.burst(), 16 * 1024);
  EXPECT_EQ(slow.slice(), 1024u);
  Bandwidth fast(int64_t{1} << 30);
  EXPECT_EQ(fast.slice(), 256u * 1024);
}

TEST(BandwidthTest, TakesFromManyThreadsAddUp) {
  const Clock::time_point t0 = Clock::now();
  Bandwidth cap(1000000, t0);
  std::atomic<int64_t> longest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        int64_t wait = std::chrono::duration_cast<nanoseconds>(cap.Take(1000, t0)).count();
        int64_t seen = longest.load();
        while (wait > seen && !longest.compare_exchange_weak(seen, wait)) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8,000,000 bytes at 1,000,000 a second: the last take waits 8 s.
  EXPECT_NEAR(static_cast<double>(longest.load()) / 1e9, 8.0, 1e-6);
}

TEST(ParseByteRateTest, Values) {
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"123", 123}, {"500K", 500 * 1024}, {"500k", 500 * 1024},
      {"2M", 2 * kMiB}, {"1G", int64_t{1} << 30}, {"3g", int64_t{3} << 30}};
  for (const auto& [text, rate] : good) {
    Result<int64_t> parsed = ParseByteRate(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed.value(), rate) << text;
  }
  for (std::string bad : {"", "0", "0M", "-1", "1.5M", "2MB", "M", " 2M", "2 M", "2T",
                          "999999999999G"}) {
    EXPECT_FALSE(ParseByteRate(bad).ok()) << bad;
  }
}

// The requests of a Session made from the environment share its cap.
TEST(ParseByteRateTest, FromTheEnvironment) {
  {
    qrw::testing::ScopedEnv env({{"QRW_S3_MAX_BANDWIDTH", std::string("2M")}});
    std::shared_ptr<Bandwidth> cap = TimeoutsFromEnvironment().bandwidth;
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->rate(), 2 * kMiB);
  }
  for (const char* no_cap : {"", "fast"}) {
    qrw::testing::ScopedEnv env({{"QRW_S3_MAX_BANDWIDTH", std::string(no_cap)}});
    EXPECT_EQ(TimeoutsFromEnvironment().bandwidth, nullptr) << no_cap;
  }
}

// ---- Against s3rver on loopback ----

class CappedTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = qrw::testing::LocalS3Server::Shared();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = server.value();
    static int counter = 0;
    bucket_ = "capped-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    Error created = server_->CreateBucket(bucket_);
    ASSERT_TRUE(created.ok()) << created.message();
  }

  Bucket Capped(std::shared_ptr<Bandwidth> cap, int read_timeout_seconds = 60) const {
    Config config{server_->endpoint(), "us-east-1",
                  Credentials{qrw::testing::kS3rverAccessKey, qrw::testing::kS3rverSecretKey},
                  SignatureVersion::kV4};
    config.timeouts.read_timeout_seconds = read_timeout_seconds;
    config.timeouts.bandwidth = std::move(cap);
    config.max_attempts = 1;
    return Session(config).GetBucket(bucket_);
  }

  // Stores `size` bytes under `key`, uncapped; returns the ETag.
  std::string Store(const std::string& key, int64_t size) const {
    io::StringReader reader(std::string(static_cast<size_t>(size), 'q'));
    Error err = server_->NewSession().GetBucket(bucket_).PutReader(key, reader, size,
                                                                   "application/x-tar",
                                                                   "private", {});
    EXPECT_TRUE(err.ok()) << err.message();
    Result<Response> head = server_->NewSession().GetBucket(bucket_).Head(key);
    return head.ok() ? head.value().Header("Etag") : "";
  }

  // Stores `content` under `key`, uncapped; returns the ETag.
  std::string StoreContent(const std::string& key, const std::string& content) const {
    io::StringReader reader(content);
    const int64_t size = static_cast<int64_t>(content.size());
    Error err = server_->NewSession().GetBucket(bucket_).PutReader(key, reader, size,
                                                                   "application/x-tar",
                                                                   "private", {});
    EXPECT_TRUE(err.ok()) << err.message();
    Result<Response> head = server_->NewSession().GetBucket(bucket_).Head(key);
    return head.ok() ? head.value().Header("Etag") : "";
  }

  qrw::testing::LocalS3Server* server_ = nullptr;
  std::string bucket_;
};

// Reads the range to its end; the bytes read, or the error.
Result<int64_t> Drain(const Bucket& bucket, const std::string& key, int64_t offset,
                      int64_t length, const std::string& etag) {
  Result<std::unique_ptr<ObjectReader>> body = bucket.GetRange(key, offset, length, etag);
  if (!body.ok()) return body.error();
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = body.value()->Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (n.value() == 0) return total;
    total += static_cast<int64_t>(n.value());
  }
}

// One upload and two downloads at once, each on its own connection, share
// one cap of 2 MiB/s: their 20 MiB take 10 s, within 15 %.
TEST_F(CappedTransferTest, UploadsAndDownloadsTogetherKeepToTheCap) {
  const std::string etag = Store("down.tar", 12 * kMiB);
  const Bucket bucket = Capped(std::make_shared<Bandwidth>(2 * kMiB));
  const Bucket up = bucket.Detached(nullptr);
  const Bucket down[2] = {bucket.Detached(nullptr), bucket.Detached(nullptr)};

  const Clock::time_point start = Clock::now();
  Error put;
  Result<int64_t> got[2] = {int64_t{0}, int64_t{0}};
  std::thread uploader([&] {
    io::StringReader reader(std::string(static_cast<size_t>(8 * kMiB), 'u'));
    put = up.PutReader("up.tar", reader, 8 * kMiB, "application/x-tar", "private", {});
  });
  std::thread first([&] { got[0] = Drain(down[0], "down.tar", 0, 6 * kMiB, etag); });
  std::thread second([&] { got[1] = Drain(down[1], "down.tar", 6 * kMiB, 6 * kMiB, etag); });
  uploader.join();
  first.join();
  second.join();
  const double seconds = Seconds(Clock::now() - start);

  EXPECT_TRUE(put.ok()) << put.message();
  for (const auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g.value(), 6 * kMiB);
  }
  const double rate = 20.0 / seconds;  // MiB a second
  EXPECT_LE(rate, 2.0 * 1.15) << seconds << " s";
  EXPECT_GE(rate, 2.0 * 0.85) << seconds << " s";
}

// A cap below the stall rule's 1,024 bytes per read time-out slows the
// transfer; it does not make it stalled: the reply's 400 bytes (with its
// headers, less than 1,024) wait 2 s for their turn, past the read time-out.
TEST_F(CappedTransferTest, ACappedTransferIsNotStalled) {
  const std::string etag = Store("slow.tar", 400);
  const Bucket bucket = Capped(std::make_shared<Bandwidth>(200), /*read_timeout_seconds=*/1);
  Result<int64_t> got = Drain(bucket, "slow.tar", 0, 400, etag);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), 400);
}

// A wait for the cap (here 5 s for the first 1 KiB) stops with the job.
TEST_F(CappedTransferTest, AWaitStopsWithTheJob) {
  const std::string etag = Store("stopped.tar", 4 * 1024);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const Bucket bucket = Capped(std::make_shared<Bandwidth>(200)).Detached(stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(500));
    stop->store(true);
  });
  const Clock::time_point start = Clock::now();
  Result<int64_t> got = Drain(bucket, "stopped.tar", 0, 4 * 1024, etag);
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kInterrupted) << got.error().message();
  EXPECT_LT(Seconds(Clock::now() - start), 2.0);
}

// A stop that comes while a capped reply is paused (the reader's buffer was
// full, so the HTTP library holds the rest of what it received) ends the
// body: the bytes read before it are the object's, each in its place, and
// none from beyond what was lost with the paused buffer follows. Each round
// reads a little, stops, and reads on; the body must fail, never deliver a
// byte out of place.
TEST_F(CappedTransferTest, AStopWhilePausedDeliversNoByteOutOfPlace) {
  std::string content(static_cast<size_t>(4 * kMiB), '\0');
  for (size_t i = 0; i < content.size(); i += 4) {  // each word its offset
    const uint32_t word = static_cast<uint32_t>(i);
    std::memcpy(&content[i], &word, sizeof word);
  }
  const std::string etag = StoreContent("paused.tar", content);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const Bucket bucket = Capped(std::make_shared<Bandwidth>(kMiB)).Detached(stop);
    Result<std::unique_ptr<ObjectReader>> body =
        bucket.GetRange("paused.tar", 0, 4 * kMiB, etag);
    ASSERT_TRUE(body.ok()) << body.error().message();
    std::vector<char> buf(static_cast<size_t>(kMiB));
    size_t at = 0;
    Result<size_t> n = size_t{0};
    for (int read = 0; read < 64; ++read) {
      if (read == 3) stop->store(true);
      n = body.value()->Read(buf.data(), read < 3 ? 100 : buf.size());
      if (!n.ok() || n.value() == 0) break;
      ASSERT_TRUE(std::memcmp(buf.data(), content.data() + at, n.value()) == 0)
          << n.value() << " bytes at " << at << " are not the object's";
      at += n.value();
    }
    ASSERT_FALSE(n.ok()) << at;
    EXPECT_EQ(n.error().kind(), ErrorKind::kInterrupted) << n.error().message();
  }
}

}  // namespace
}  // namespace qrw::s3
