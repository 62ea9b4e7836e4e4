#include "core/storage/rangedfetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/s3_client_fixture.h"
#include "testing/scoped_env.h"

namespace qrw {
namespace {

using ::testing::HasSubstr;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::ObjectReply;
using qrw::testing::ScriptedPeer;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes that differ from range to range, so that a range in the wrong place
// shows.
std::string Content(size_t size) {
  std::string content(size, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return content;
}

// A ranged fetch into a pending file at `path` with MD5 and SHA-256 in
// order; the digests' hex (MD5, SHA-256) on success.
struct Fetched {
  Result<int64_t> copied = int64_t{0};
  std::string md5;
  std::string sha256;
};
Fetched Fetch(const s3::Bucket& bucket, const std::string& key, int64_t size,
              const std::string& path, const RangePlan& plan) {
  Fetched out;
  auto first = bucket.GetObject(key);
  if (!first.ok()) {
    out.copied = first.error();
    return out;
  }
  auto file = PendingFile::Create(path);
  if (!file.ok()) {
    out.copied = file.error();
    return out;
  }
  Digest md5(DigestAlgorithm::kMd5);
  Digest sha256(DigestAlgorithm::kSha256);
  io::MultiWriter digests({&md5, &sha256});
  out.copied =
      FetchRanges(bucket, key, size, std::move(first).value(), *file.value(), &digests, plan);
  if (out.copied.ok()) {
    Error committed = file.value()->Commit();
    if (committed.failed()) out.copied = committed;
  }
  out.md5 = md5.FinishHex();
  out.sha256 = sha256.FinishHex();
  return out;
}

std::string TempPath(const std::string& name) {
  return filepath::Join(::testing::TempDir(), name + "-" + std::to_string(::getpid()));
}

// Temporary files of fetches to `name` left in the test folder.
std::vector<std::string> LeftBehind(const std::string& name) {
  std::vector<std::string> left;
  (void)fs::Walk(::testing::TempDir(), [&](const std::string& p, const fs::FileInfo&) {
    if (filepath::Base(p).rfind("." + name + "-", 0) == 0) left.push_back(p);
    return Error();
  });
  return left;
}

class RangedFetchTest : public qrw::testing::S3ClientFixture {};
INSTANTIATE_TEST_SUITE_P(Signatures, RangedFetchTest, qrw::testing::kBothSignatures,
                         qrw::testing::SignatureName);

// Ranges that do not divide the object (an uneven last range), more ranges
// than connections, slices that do not divide a range, and ranges that
// shrink towards the end: the file and the digests as from one stream.
TEST_P(RangedFetchTest, FileAndDigestsAsFromOneStream) {
  const std::string content = Content((1 << 20) + 17);
  Put("big.tar", content);
  for (RangePlan plan : {RangePlan{0, 64 << 10, 4}, RangePlan{0, 300000, 8},
                         RangePlan{0, 256 << 10, 3, 50000},
                         RangePlan{0, 300000, 4, 0, 50000}}) {
    const std::string path = TempPath("ranged");
    Fetched f = Fetch(client().S3.GetBucket(bucket()), "big.tar",
                      static_cast<int64_t>(content.size()), path, plan);
    ASSERT_TRUE(f.copied.ok()) << f.copied.error().message();
    EXPECT_EQ(f.copied.value(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(f.md5, Md5Hex(content));
    EXPECT_EQ(f.sha256, Sha256Hex(content));
    EXPECT_TRUE(Slurp(path) == content);
    ::unlink(path.c_str());
  }
}

// A file that holds some of the object already (a prefix, whole ranges
// beyond it, or both) is continued by fetching only the gaps: the kept
// bytes are planted unlike the object's, so the file shows they were not
// fetched again and the digests show they were read back in their place.
// The caller hears of the whole prefix growing to the end and of the
// fetched ranges growing from their starts until they are whole.
TEST_P(RangedFetchTest, ContinuedAroundKeptRanges) {
  const std::string content = Content((1 << 20) + 17);
  const int64_t size = static_cast<int64_t>(content.size());
  Put("big.tar", content);
  const std::string etag = "\"" + Md5Hex(content) + "\"";
  const RangePlan plan{0, 300000, 4, 0, 50000};
  struct Case {
    int64_t from;
    std::vector<ByteRange> kept;
  };
  for (const Case& c : {
           Case{1, {}},
           Case{300001, {}},
           Case{size - 1, {}},
           Case{0, {{1000, 99000}}},
           Case{0, {{size - 1, 1}}},
           Case{250000, {{250001, 1}, {400000, 300000}, {size - 5000, 4999}}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.from) + " " +
                 ::testing::PrintToString(c.kept.size()));
    // What the file holds: the kept bytes, each its object's byte plus one.
    std::string expected = content;
    std::vector<ByteRange> held;
    if (c.from > 0) held.push_back({0, c.from});
    held.insert(held.end(), c.kept.begin(), c.kept.end());
    for (const ByteRange& r : held) {
      for (int64_t i = r.offset; i < r.offset + r.length; ++i) ++expected[static_cast<size_t>(i)];
    }
    const std::string path = TempPath("continued");
    auto file = PendingFile::Create(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value()->WriteAt(expected.data(), expected.size(), 0).ok());
    Digest md5(DigestAlgorithm::kMd5);
    Digest sha256(DigestAlgorithm::kSha256);
    io::MultiWriter digests({&md5, &sha256});
    std::vector<int64_t> reached;
    std::vector<ByteRange> whole;
    RangedProgress progress{c.from, c.kept, [&](int64_t bytes) { reached.push_back(bytes); },
                            [&](const ByteRange& r) { whole.push_back(r); }};
    Result<int64_t> copied = ContinueRanges(client().S3.GetBucket(bucket()), "big.tar", size,
                                            etag, *file.value(), &digests, plan, progress);
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    EXPECT_EQ(copied.value(), size);
    EXPECT_EQ(md5.FinishHex(), Md5Hex(expected));
    EXPECT_EQ(sha256.FinishHex(), Sha256Hex(expected));
    EXPECT_TRUE(std::is_sorted(reached.begin(), reached.end()));
    ASSERT_FALSE(reached.empty());
    EXPECT_EQ(reached.back(), size);
    // The reported ranges, at their longest, and the kept ones tile the
    // object once.
    std::map<int64_t, int64_t> longest;
    for (const ByteRange& r : whole) {
      EXPECT_GE(r.length, longest[r.offset]);  // they only grow
      longest[r.offset] = r.length;
    }
    std::vector<ByteRange> tiles = held;
    for (const auto& [offset, length] : longest) tiles.push_back({offset, length});
    std::sort(tiles.begin(), tiles.end(),
              [](const ByteRange& x, const ByteRange& y) { return x.offset < y.offset; });
    int64_t end = 0;
    for (const ByteRange& r : tiles) {
      EXPECT_EQ(r.offset, end);
      end = r.offset + r.length;
    }
    EXPECT_EQ(end, size);
    ASSERT_TRUE(file.value()->Commit().ok());
    EXPECT_TRUE(Slurp(path) == expected);
    ::unlink(path.c_str());
  }
  // Another version than the kept bytes' fails the fetch, and so do kept
  // ranges that are out of order, overlap, touch the prefix or leave the
  // object.
  const std::string path = TempPath("continued");
  auto file = PendingFile::Create(path);
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(ContinueRanges(client().S3.GetBucket(bucket()), "big.tar", size, "\"0123\"",
                              *file.value(), nullptr, plan, {10, {}, {}, {}})
                   .ok());
  for (const std::vector<ByteRange>& kept : std::vector<std::vector<ByteRange>>{
           {{500, 10}, {100, 10}}, {{100, 10}, {105, 10}}, {{10, 5}}, {{size - 1, 2}},
           {{100, 0}}}) {
    Result<int64_t> copied = ContinueRanges(client().S3.GetBucket(bucket()), "big.tar", size,
                                            etag, *file.value(), nullptr, plan, {10, kept, {}, {}});
    EXPECT_FALSE(copied.ok());
  }
}

TEST(RangedFetchPlan, ThresholdAndConcurrency) {
  qrw::testing::ScopedEnv env({{"QRW_S3_MAX_CONCURRENCY", std::string("8")}});
  RangePlan plan = DefaultRangePlan();
  EXPECT_EQ(plan.concurrency, 8);
  EXPECT_EQ(plan.threshold, int64_t{64} << 20);
  EXPECT_EQ(plan.range_size, int64_t{16} << 20);
  EXPECT_FALSE(FetchesAsRanges(plan, (int64_t{64} << 20) - 1));
  EXPECT_TRUE(FetchesAsRanges(plan, int64_t{64} << 20));
  qrw::testing::ScopedEnv one({{"QRW_S3_MAX_CONCURRENCY", std::string("1")}});
  EXPECT_FALSE(FetchesAsRanges(DefaultRangePlan(), int64_t{6} << 30));
}

// Ranges cover the object in order without gaps; with a smallest range they
// shrink towards the end (never below it but for the object's last bytes),
// so that the connections finish together; without one they are all alike
// but the last.
TEST(RangedFetchPlan, RangesCoverTheObjectAndShrinkTowardsItsEnd) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    RangePlan plan;
    int64_t size;
    size_t ranges;
    int64_t first;
  };
  for (const Case& c : {Case{{0, 16 * kMiB, 16, 0, 2 * kMiB}, 1024 * kMiB, 118, 16 * kMiB},
                        Case{{0, 16 * kMiB, 8, 0, 2 * kMiB}, 100 * kMiB + 5, 30, 8 * kMiB},
                        Case{{0, 1000, 3}, 10001, 11, 1000}}) {
    SCOPED_TRACE(c.size);
    std::vector<ByteRange> ranges = SplitIntoRanges(c.plan, c.size);
    EXPECT_EQ(ranges.size(), c.ranges);
    int64_t at = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].offset, at);
      EXPECT_GT(ranges[i].length, 0);
      EXPECT_LE(ranges[i].length, c.plan.range_size);
      if (i > 0) {
        EXPECT_LE(ranges[i].length, ranges[i - 1].length);
      }
      if (i + 1 < ranges.size() && c.plan.smallest_range > 0) {
        EXPECT_EQ(ranges[i].length % c.plan.smallest_range, 0);
      }
      at += ranges[i].length;
    }
    EXPECT_EQ(at, c.size);
    EXPECT_EQ(ranges.front().length, c.first);
    if (c.plan.smallest_range > 0) {
      EXPECT_LE(ranges[ranges.size() - 2].length, c.plan.smallest_range);
    } else {
      EXPECT_EQ(ranges.back().length, c.size % c.plan.range_size);
    }
  }
}

// What the peer sees: the first GET (of which only the first range is
// taken), then one GET of each other range, each with If-Match on the first
// reply's ETag; a range refused once is asked for again on its own.
TEST(RangedFetchFaults, EachRangeOnceGuardedAndRetriedAlone) {
  const std::string content = Content(10000);
  int refused = 0;
  ScriptedPeer peer([&](const FaultRequest& r) {
    if (r.headers.count("range") && r.headers.at("range") == "bytes=3000-3999" && refused++ == 0) {
      return FaultReply{503, {}, "<Error><Code>SlowDown</Code></Error>"};
    }
    return ObjectReply(r, content, "\"v1\"");
  });
  const std::string path = TempPath("guarded");
  Fetched f = Fetch(peer.client.S3.GetBucket("b"), "k.tar", 10000, path, RangePlan{0, 1000, 3});
  ASSERT_TRUE(f.copied.ok()) << f.copied.error().message();
  EXPECT_EQ(f.md5, Md5Hex(content));
  EXPECT_TRUE(Slurp(path) == content);
  ::unlink(path.c_str());

  std::multiset<std::string> ranges;
  std::vector<FaultRequest> log = peer.server.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].headers.count("range"), 0u);
  for (size_t i = 1; i < log.size(); ++i) {
    ranges.insert(log[i].headers["range"]);
    EXPECT_EQ(log[i].headers["if-match"], "\"v1\"");
  }
  // Every range but the first once, and the refused one twice.
  std::multiset<std::string> want = {"bytes=3000-3999"};
  for (int at = 1000; at < 10000; at += 1000) {
    want.insert(Sprintf("bytes=%d-%d", at, at + 999));
  }
  EXPECT_EQ(ranges, want);
}

// The object changes during the fetch: a range's If-Match fails (412), the
// fetch fails with the first failure and keeps no file.
TEST(RangedFetchFaults, ChangedObjectFailsTheFetch) {
  const std::string content = Content(10000);
  ScriptedPeer peer([&](const FaultRequest& r) {
    const bool late = r.headers.count("range") && r.headers.at("range").rfind("bytes=6000", 0) == 0;
    return ObjectReply(r, content, late ? "\"v2\"" : "\"v1\"");
  });
  const std::string path = TempPath("changed");
  Fetched f = Fetch(peer.client.S3.GetBucket("b"), "k.tar", 10000, path, RangePlan{0, 1000, 4});
  ASSERT_FALSE(f.copied.ok());
  EXPECT_THAT(f.copied.error().message(), HasSubstr("the object changed while it was being fetched"));
  EXPECT_THAT(LeftBehind("changed"), ::testing::IsEmpty());
  EXPECT_FALSE(fs::Lstat(path).ok());
}

// A range whose reply is cut midway is continued from where it stopped
// (same version, If-Match); one that is cut on every attempt fails the
// fetch, which keeps no file.
TEST(RangedFetchFaults, CutRangeIsContinuedOrFailsTheFetch) {
  const std::string content = Content(10000);
  struct Case {
    const char* name;
    bool every_time;
  };
  for (const Case c : {Case{"cutonce", false}, Case{"cutalways", true}}) {
    SCOPED_TRACE(c.name);
    int cuts = 0;
    ScriptedPeer peer([&](const FaultRequest& r) {
      FaultReply reply = ObjectReply(r, content, "\"v1\"");
      const bool fourth = r.headers.count("range") && r.headers.at("range").rfind("bytes=4", 0) == 0;
      if (fourth && (c.every_time || cuts == 0)) {
        ++cuts;
        reply.announced_length = static_cast<int64_t>(reply.body.size());
        reply.body.resize(c.every_time ? 0 : 300);
      }
      return reply;
    });
    const std::string path = TempPath(c.name);
    Fetched f = Fetch(peer.client.S3.GetBucket("b"), "k.tar", 10000, path, RangePlan{0, 1000, 3});
    if (c.every_time) {
      ASSERT_FALSE(f.copied.ok());
      EXPECT_THAT(f.copied.error().message(), HasSubstr("ended after"));
      EXPECT_FALSE(fs::Lstat(path).ok());
    } else {
      ASSERT_TRUE(f.copied.ok()) << f.copied.error().message();
      EXPECT_EQ(f.md5, Md5Hex(content));
      EXPECT_EQ(f.sha256, Sha256Hex(content));
      EXPECT_TRUE(Slurp(path) == content);
      bool continued = false;
      for (FaultRequest& r : peer.server.log()) {
        if (r.headers["range"] == "bytes=4300-4999") {
          continued = true;
          EXPECT_EQ(r.headers["if-match"], "\"v1\"");
        }
      }
      EXPECT_TRUE(continued);
      ::unlink(path.c_str());
    }
    EXPECT_THAT(LeftBehind(c.name), ::testing::IsEmpty());
  }
}

// The first range stalls until the read time-out has it continued; the
// other connections meanwhile fetch every other range: no connection
// waits for a slow one.
TEST(RangedFetchFaults, SlowRangeHoldsUpNoOtherConnection) {
  qrw::testing::ScopedEnv env({{"QRW_S3_READ_TIMEOUT", std::string("1")}});
  const std::string content = Content(10000);
  ScriptedPeer peer([&](const FaultRequest& r) {
    FaultReply reply = ObjectReply(r, content, "\"v1\"");
    if (r.headers.count("range") == 0) {
      reply.stall_after = 100;
    }
    return reply;
  });
  const std::string path = TempPath("slowfirst");
  Fetched f = Fetch(peer.client.S3.GetBucket("b"), "k.tar", 10000, path, RangePlan{0, 1000, 3});
  ASSERT_TRUE(f.copied.ok()) << f.copied.error().message();
  EXPECT_EQ(f.md5, Md5Hex(content));
  EXPECT_TRUE(Slurp(path) == content);
  ::unlink(path.c_str());

  std::vector<FaultRequest> log = peer.server.log();
  ASSERT_EQ(log.size(), 11u);  // the first GET, 9 ranges, the first one continued
  EXPECT_EQ(log.back().headers["range"], "bytes=100-");
  EXPECT_EQ(log.back().headers["if-match"], "\"v1\"");
}

// A range that stalls has what it has left beyond the slice it is reading
// fetched on another connection, which has run far ahead meanwhile: the
// bytes are the object's all the same.
TEST(RangedFetchFaults, StalledRangeHandsItsRestToAnotherConnection) {
  qrw::testing::ScopedEnv env({{"QRW_S3_READ_TIMEOUT", std::string("1")}});
  const std::string content = Content(40000);
  ScriptedPeer peer([&](const FaultRequest& r) {
    FaultReply reply = ObjectReply(r, content, "\"v1\"");
    if (r.headers.count("range") == 0) {
      reply.stall_after = 1000;
    }
    return reply;
  });
  const std::string path = TempPath("stalled");
  Fetched f =
      Fetch(peer.client.S3.GetBucket("b"), "k.tar", 40000, path, RangePlan{0, 4000, 2, 500});
  ASSERT_TRUE(f.copied.ok()) << f.copied.error().message();
  EXPECT_EQ(f.md5, Md5Hex(content));
  EXPECT_TRUE(Slurp(path) == content);
  ::unlink(path.c_str());
  // The first range came with the first GET; only a piece cut off it ends
  // where it does.
  int cut = 0;
  for (FaultRequest& r : peer.server.log()) {
    const std::string range = r.headers["range"];
    if (range.starts_with("bytes=") && range.ends_with("-3999")) ++cut;
  }
  EXPECT_GE(cut, 1);
}

// A range refused for good stops the fetch at once, a stalled connection
// included (long before its read time-out), with the refusal as its error.
TEST(RangedFetchFaults, RefusedRangeStopsEveryConnection) {
  const std::string content = Content(10000);
  ScriptedPeer peer([&](const FaultRequest& r) {
    const std::string range = r.headers.count("range") ? r.headers.at("range") : "";
    if (range.rfind("bytes=5000", 0) == 0) {
      return FaultReply{403, {}, "<Error><Code>AccessDenied</Code><Message>No, thanks</Message></Error>"};
    }
    FaultReply reply = ObjectReply(r, content, "\"v1\"");
    if (range.rfind("bytes=2000", 0) == 0) {
      reply.stall_after = 10;
    }
    return reply;
  });
  const std::string path = TempPath("refused");
  const auto start = std::chrono::steady_clock::now();
  Fetched f = Fetch(peer.client.S3.GetBucket("b"), "k.tar", 10000, path, RangePlan{0, 1000, 3});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(f.copied.ok());
  EXPECT_THAT(f.copied.error().message(), HasSubstr("No, thanks"));
  EXPECT_LT(took, std::chrono::seconds(10));  // the read time-out is 60 s
  EXPECT_FALSE(fs::Lstat(path).ok());
  EXPECT_THAT(LeftBehind("refused"), ::testing::IsEmpty());
}

// Under a bandwidth cap, a range refused for good stops the others while
// their replies are paused mid-way: every stretch reported whole holds the
// object's bytes at their place, and nothing else.
TEST(RangedFetchFaults, StoppedCappedRangesReportOnlyBytesInTheirPlace) {
  qrw::testing::ScopedEnv env({{"QRW_S3_MAX_BANDWIDTH", std::string("4M")}});
  const std::string content = Content(6 << 20);
  ScriptedPeer peer([&](const FaultRequest& r) {
    if (r.headers.count("range") && r.headers.at("range").rfind("bytes=3145728-", 0) == 0) {
      return FaultReply{403, {}, "<Error><Code>AccessDenied</Code></Error>"};
    }
    return ObjectReply(r, content, "\"v1\"");
  });
  const std::string path = TempPath("capped");
  auto file = PendingFile::Create(path);
  ASSERT_TRUE(file.ok());
  auto first = peer.client.S3.GetBucket("b").GetObject("k.tar");
  ASSERT_TRUE(first.ok());
  std::map<int64_t, int64_t> whole;
  RangedProgress progress{0, {}, nullptr, [&](const ByteRange& r) {
                            whole[r.offset] = std::max(whole[r.offset], r.length);
                          }};
  Result<int64_t> copied =
      FetchRanges(peer.client.S3.GetBucket("b"), "k.tar", 6 << 20, std::move(first).value(),
                  *file.value(), nullptr, RangePlan{0, 512 << 10, 4}, progress);
  ASSERT_FALSE(copied.ok());
  ASSERT_FALSE(whole.empty());
  for (const auto& [offset, length] : whole) {
    std::string held(static_cast<size_t>(length), '\0');
    ASSERT_TRUE(file.value()->ReadAt(held.data(), held.size(), offset).ok());
    EXPECT_TRUE(held == content.substr(static_cast<size_t>(offset), held.size()))
        << length << " bytes at " << offset;
  }
}

// An ETag is the same whether it comes quoted or bare: a listing of bare
// ETags continues against replies of quoted ones and the other way round,
// and If-Match always goes out quoted, as HTTP has it.
TEST(RangedFetchFaults, EtagsCompareWithoutTheirQuotes) {
  const std::string content = Content(10000);
  for (const auto& [held, served] : {std::pair<std::string, std::string>{"v1", "\"v1\""},
                                     {"\"v1\"", "v1"}}) {
    SCOPED_TRACE(held + " " + served);
    ScriptedPeer peer([&](const FaultRequest& r) {
      FaultReply reply = ObjectReply(r, content, "\"v1\"");
      for (auto& [name, value] : reply.headers) {
        if (name == "ETag") value = served;
      }
      return reply;
    });
    const std::string path = TempPath("bare");
    auto file = PendingFile::Create(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value()->WriteAt(content.data(), 2000, 0).ok());
    Digest md5(DigestAlgorithm::kMd5);
    Result<int64_t> copied = ContinueRanges(peer.client.S3.GetBucket("b"), "k.tar", 10000, held,
                                            *file.value(), &md5, RangePlan{0, 1000, 3},
                                            {2000, {}, {}, {}});
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    EXPECT_EQ(md5.FinishHex(), Md5Hex(content));
    for (FaultRequest& r : peer.server.log()) {
      EXPECT_EQ(r.headers["if-match"], "\"v1\"");
    }
  }
}

// With a budget, each connection beyond the first takes one of its free
// slots: a fetch beside transfers that hold slots opens only as many more
// as are left, and one with none left goes on alone on its first connection
// instead of waiting. Every slot comes back.
TEST(RangedFetchFaults, FurtherConnectionsTakeFreeSlotsOfTheBudget) {
  const std::string content = Content(20000);
  s3::ConnectionBudget budget(3);
  for (int held : {1, 3}) {
    SCOPED_TRACE(held);
    ScriptedPeer peer([&](const FaultRequest& r) { return ObjectReply(r, content, "\"v1\""); });
    std::vector<s3::ConnectionBudget::Slot> others;
    for (int i = 0; i < held; ++i) others.push_back(budget.TryTake());
    RangePlan plan{0, 1000, 8};
    plan.budget = &budget;
    const std::string path = TempPath("budget");
    Fetched f = Fetch(peer.client.S3.GetBucket("b"), "k.tar", 20000, path, plan);
    ASSERT_TRUE(f.copied.ok()) << f.copied.error().message();
    EXPECT_EQ(f.md5, Md5Hex(content));
    ::unlink(path.c_str());
    // The first GET's, the first worker's own, and one for each free slot.
    EXPECT_LE(peer.server.connections(), 2 + (3 - held));
    EXPECT_EQ(budget.free(), 3 - held);
  }
  EXPECT_EQ(budget.free(), 3);
}

}  // namespace
}  // namespace qrw
