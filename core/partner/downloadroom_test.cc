#include "core/partner/downloadroom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/storage/partialdownload.h"
#include "platform/filepath.h"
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

}  // namespace
}  // namespace qrw
