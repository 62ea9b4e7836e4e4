#include "core/partner/downloadroom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/storage/partialdownload.h"
#include "platform/filepath.h"
#include "platform/ordered_run.h"
#include "testing/temp_dir.h"

namespace qrw {
namespace {

using ::testing::HasSubstr;

class DownloadRoomTest : public ::testing::Test {
 protected:
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  qrw::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = filepath::Join(dir_, "big.tar");
  S3Key key_{"big.tar", "", int64_t{1} << 40, "\"0123456789abcdef0123456789abcdef-9\"", "", {}};
};

// What a partial download of the same object kept is not fetched again;
// a record of another object counts for nothing.
TEST_F(DownloadRoomTest, BytesStillToFetchLeaveOutWhatIsKept) {
  EXPECT_EQ(BytesStillToFetch("b", key_, path_), key_.Size);
  Write(PartialFilePath(path_), "");
  PartialRecord record{"b", key_.Key, key_.ETag, key_.Size, 1000, {{5000, 24}}};
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(path_), record).ok());
  EXPECT_EQ(BytesStillToFetch("b", key_, path_), key_.Size - 1024);
  EXPECT_EQ(BytesStillToFetch("other-bucket", key_, path_), key_.Size);
}

// A terabyte fits nowhere here: refused with both figures; a byte fits.
TEST_F(DownloadRoomTest, RoomIsCheckedBeforeTheFetch) {
  Error refused = CheckRoom(dir_, "big.tar", key_.Size);
  ASSERT_TRUE(refused.failed());
  EXPECT_THAT(refused.message(),
              ::testing::MatchesRegex("not enough room in .*: big.tar still needs "
                                      "1099511627776 bytes \\(1\\.0 TiB\\), and only [0-9]+ "
                                      "bytes \\(.*\\) are free\\. Nothing was fetched; make room "
                                      "and run the download again\\."));
  EXPECT_TRUE(CheckRoom(dir_, "small.tar", 1).ok());
}

// On a full disk the line names the partial file and its record, what is
// still needed, and that deleting them gives the space back.
TEST_F(DownloadRoomTest, FullDiskLineNamesThePartialAndItsRecord) {
  const Error full = ErrnoError("write", PartialFilePath(path_), ENOSPC);
  std::optional<std::string> none = DiskFullLine(full, "b", key_, path_);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, HasSubstr("big.tar still needs 1099511627776 bytes (1.0 TiB), and "));
  EXPECT_THAT(*none, HasSubstr(" Nothing of it was kept."));

  Write(PartialFilePath(path_), std::string(1000, 'x'));
  PartialRecord record{"b", key_.Key, key_.ETag, key_.Size, 1000, {}};
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(path_), record).ok());
  std::optional<std::string> kept = DiskFullLine(full, "b", key_, path_);
  ASSERT_TRUE(kept);
  EXPECT_THAT(*kept, HasSubstr("The disk of " + dir_ + " is full: big.tar still needs "
                               "1099511626776 bytes"));
  EXPECT_THAT(*kept, HasSubstr(" What was fetched is kept in " + PartialFilePath(path_) +
                               ", with its record " + PartialRecordPath(path_) +
                               ", for a later run once there is room; deleting the two gives "
                               "their space back."));

  // Another failure, with room to spare, is no full disk.
  S3Key small = key_;
  small.Size = 10;
  EXPECT_FALSE(DiskFullLine(Error::New("connection reset"), "b", small, path_));
}

TEST_F(DownloadRoomTest, ReplacedFileIsNamedWithItsOldSize) {
  EXPECT_FALSE(ReplacedLine(LookAtReplacedFile(path_, 5), path_, "x"));
  Write(path_, "hello");
  ReplacedFile same = LookAtReplacedFile(path_, 5);
  EXPECT_EQ(same.md5, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_FALSE(ReplacedLine(same, path_, "5d41402abc4b2a76b9719d911017c592"));
  EXPECT_EQ(ReplacedLine(same, path_, "00000000000000000000000000000000"),
            "Replaced " + path_ + ", which held 5 bytes (5 B) before.");
  ReplacedFile other = LookAtReplacedFile(path_, 7);
  EXPECT_EQ(other.md5, "");  // not read: a size apart tells enough
  EXPECT_EQ(ReplacedLine(other, path_, "5d41402abc4b2a76b9719d911017c592"),
            "Replaced " + path_ + ", which held 5 bytes (5 B) before.");
  // A link at the name is replaced, not its target: nothing of it is lost.
  const std::string link = filepath::Join(dir_, "link.tar");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReplacedLine(LookAtReplacedFile(link, 5), link, "x"));
}

// Downloads side by side claim their room in the run's order: claims held
// count against the free space, one that does not fit beside them waits
// for one to end (and later names wait behind it, though they would fit),
// and one that does not fit with none held is refused, as CheckRoom
// refuses it, passing the turn on.
TEST(RoomLedgerTest, ClaimsFitTogetherInTheRunsOrder) {
  RoomLedger ledger([](const std::string&) -> Result<int64_t> { return int64_t{100}; });
  Result<RoomLedger::Claim> first = ledger.Take(0, "/d", "a.tar", 60);
  ASSERT_TRUE(first.ok());
  Result<RoomLedger::Claim> second = ledger.Take(1, "/d", "b.tar", 40);
  ASSERT_TRUE(second.ok());

  std::mutex mu;
  std::vector<std::string> granted;
  RunWorkers(
      2,
      [&](size_t w) {
        Result<RoomLedger::Claim> claim =
            w == 0 ? ledger.Take(2, "/d", "c.tar", 50) : ledger.Take(3, "/d", "d.tar", 0);
        std::lock_guard<std::mutex> lock(mu);
        granted.push_back(claim.ok() ? (w == 0 ? "c.tar" : "d.tar") : claim.error().message());
      },
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
          std::lock_guard<std::mutex> lock(mu);
          EXPECT_TRUE(granted.empty());
        }
        RoomLedger::Claim ended = std::move(first).value();
      });
  EXPECT_EQ(granted, (std::vector<std::string>{"c.tar", "d.tar"}));

  { RoomLedger::Claim ended = std::move(second).value(); }
  Result<RoomLedger::Claim> tooBig = ledger.Take(4, "/d", "e.tar", 101);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_THAT(tooBig.error().message(), HasSubstr("e.tar still needs 101 bytes (101 B), and only "
                                                  "100 bytes (100 B) are free"));
  ledger.Pass(5);
  EXPECT_TRUE(ledger.Take(6, "/d", "f.tar", 100).ok());
}

}  // namespace
}  // namespace qrw
