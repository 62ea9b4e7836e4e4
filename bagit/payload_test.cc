/*
 * Checks payload copying against real files in a temporary directory. The fixture gives each test
 * a fresh bag with an empty data directory and an md5 manifest; the tests then compare returned
 * checksums, error messages and the bytes on disk. Tree copies start from a generated source
 * directory beside the bag. The limit on parallel copies is observed through the copy hook, whose
 * counters are shared between copies under one mutex.
 */
#include "bagit/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "testing/bagit_test_util.h"

namespace qrw::bagit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::Messages;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class PayloadTest : public ::testing::Test {
 protected:
  // The data directory has to exist before NewPayload, which refuses a path that is not there. The
  // doubled and trailing separators give the Name() check something to clean.
  void SetUp() override {
    ASSERT_FALSE(fs::MkdirAll(dir_ / "bag/data", 0777).failed());
    Result<Payload> payload = NewPayload(dir_.path() + "/bag//data/");
    ASSERT_TRUE(payload.ok()) << payload.error().message();
    payload_.emplace(std::move(payload).value());
    Result<Manifest> manifest = NewManifest(dir_ / "bag", "md5");
    ASSERT_TRUE(manifest.ok());
    manifest_.emplace(std::move(manifest).value());
  }

  // A source tree of `n` files, f00 .. f<n-1>, half of them in a subdirectory.
  void MakeTree(int n) {
    // Odd numbers go below "sub/", so i = 11 gives "sub/f11" holding "content 11". That is seven
    // characters plus the terminator, well within the buffer.
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "%sf%02d", i % 2 ? "sub/" : "", i);
      WriteFile(dir_ / (std::string("src/") + name), "content " + std::to_string(i));
    }
  }

  TempDir dir_;
  // Optional because both values come from factories that can fail, and exist only once SetUp has
  // run.
  std::optional<Payload> payload_;
  std::optional<Manifest> manifest_;
};

TEST_F(PayloadTest, NewPayload) {
  EXPECT_EQ(payload_->Name(), dir_ / "bag/data");
  Result<Payload> missing = NewPayload(dir_ / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Payload directory does not exist! Returned: stat " +
                                           (dir_ / "nothing") + ": No such file or directory");
  // A regular file is accepted too: only a path that does not exist is refused.
  WriteFile(dir_ / "file", "x");
  EXPECT_TRUE(NewPayload(dir_ / "file").ok());
}

TEST_F(PayloadTest, AddCopiesAndChecksumsInOnePass) {
  WriteFile(dir_ / "src.txt", "abc");
  Result<std::string> sum = payload_->Add(dir_ / "src.txt", "/x/y/z.txt", *manifest_);
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  EXPECT_EQ(sum.value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ReadFile(dir_ / "bag/data/x/y/z.txt"), "abc");
  // The umask can only be read by setting it, so it is zeroed and put back at once. With a mask of
  // 022 the expected directory mode is 0766 & ~022 = 0744.
  mode_t mask = umask(0);
  umask(mask);
  Result<fs::FileInfo> info = fs::Stat(dir_ / "bag/data/x/y");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0766u & ~mask);

  // The file already in its place is only read.
  struct stat before {};
  // The modification time is taken before the second Add, so that a rewrite with identical bytes
  // can still be noticed.
  ASSERT_EQ(stat((dir_ / "bag/data/x/y/z.txt").c_str(), &before), 0);
  Result<std::string> again =
      payload_->Add(dir_.path() + "/bag/data/x/../x/y/z.txt", "x/y/z.txt", *manifest_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), sum.value());
  EXPECT_EQ(ReadFile(dir_ / "bag/data/x/y/z.txt"), "abc");
  struct stat after {};
  ASSERT_EQ(stat((dir_ / "bag/data/x/y/z.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The same file reached through a linked spelling of the payload is not
  // truncated either.
  ASSERT_EQ(symlink((dir_ / "bag").c_str(), (dir_ / "linked").c_str()), 0);
  // The two paths now differ even after cleaning, so only the identity on disk shows that they are
  // one file. Opening the destination for truncation would empty the source before it was read.
  Result<Payload> linked = NewPayload(dir_ / "linked/data");
  ASSERT_TRUE(linked.ok());
  Result<std::string> through_link =
      linked->Add(dir_ / "bag/data/x/y/z.txt", "x/y/z.txt", *manifest_);
  ASSERT_TRUE(through_link.ok()) << through_link.error().message();
  EXPECT_EQ(through_link.value(), sum.value());
  EXPECT_EQ(ReadFile(dir_ / "bag/data/x/y/z.txt"), "abc");

  Result<std::string> missing = payload_->Add(dir_ / "none", "none", *manifest_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "none") + ": No such file or directory");
}

// Twelve files are more than two full rounds of five, so the limit is tested while further files
// are waiting.
TEST_F(PayloadTest, AddAllNeverRunsMoreThanFiveCopies) {
  constexpr int kFiles = 12;
  MakeTree(kFiles);
  std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu while copies run. The checks after AddAll read them without the lock, which
  // relies on no copy outliving that call.
  int running = 0, started = 0, peak = 0;
  bool stuck = false;
  payload_->SetCopyFuncForTesting(
      [&](const std::string& s, const std::string& d, const Manifest& m) {
        {
          // Hold every copy until five run together (or no more will start),
          // so that a sixth one starting alongside would be seen.
          std::unique_lock<std::mutex> lock(mu);
          ++running;
          ++started;
          peak = std::max(peak, running);
          changed.notify_all();
          // Waiting releases mu, so other copies can enter and be counted. Once all twelve have
          // started, fewer than five may be left, and the second condition lets those go. The
          // timeout turns a limit that is too low into a failed check instead of a hang.
          if (!changed.wait_for(lock, std::chrono::seconds(20), [&] {
                return running >= kMaxParallelCopies || started == kFiles;
              })) {
            stuck = true;  // fewer than five ran at once
          }
        }
        // Runs outside the lock so that real copies overlap, and calls Add directly, which does
        // not go through the hook.
        Result<std::string> sum = payload_->Add(s, d, m);
        // The count drops only after the copy is done. No notification is needed, since a lower
        // count cannot end anyone's wait.
        std::lock_guard<std::mutex> lock(mu);
        --running;
        return sum;
      });
  AddAllResult result = payload_->AddAll(dir_ / "src", *manifest_);
  EXPECT_THAT(result.errors, IsEmpty());
  EXPECT_EQ(result.checksums.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(peak, kMaxParallelCopies);
  EXPECT_FALSE(stuck);
  EXPECT_EQ(result.checksums["/sub/f11"], Md5Hex("content 11"));
  EXPECT_EQ(ReadFile(dir_ / "bag/data/sub/f11"), "content 11");
}

TEST_F(PayloadTest, AddAllKeepsGoingAfterAFailedFile) {
  MakeTree(11);
  // The walk does not follow the link and lists it as an entry, but opening it fails. "broken"
  // sorts before "f00", so the failure is met ahead of the good files.
  ASSERT_EQ(symlink("nowhere", (dir_ / "src/broken").c_str()), 0);  // cannot be opened
  AddAllResult result = payload_->AddAll(dir_ / "src", *manifest_);
  EXPECT_THAT(Messages(result.errors),
              ElementsAre("open " + (dir_ / "src/broken") + ": No such file or directory"));
  // Eleven files plus the link. The size is checked before operator[] is used, because that would
  // insert an empty checksum for an absent key and hide the loss.
  EXPECT_EQ(result.checksums.size(), 12u);
  EXPECT_EQ(result.checksums["/broken"], "");
  EXPECT_EQ(result.checksums["/f00"], Md5Hex("content 0"));
  EXPECT_EQ(ReadFile(dir_ / "bag/data/sub/f09"), "content 9");
}

TEST_F(PayloadTest, AddAllDestinationsFollowTheSourceSpelling) {
  MakeTree(2);
  AddAllResult plain = payload_->AddAll(dir_ / "src", *manifest_);
  EXPECT_THAT(plain.checksums, ElementsAre(Pair("/f00", Md5Hex("content 0")),
                                           Pair("/sub/f01", Md5Hex("content 1"))));
  // With the separator already part of the source, the keys begin at the name itself; the files
  // land in the same places as before.
  AddAllResult slash = payload_->AddAll(dir_.path() + "/src/", *manifest_);
  EXPECT_THAT(slash.checksums, ElementsAre(Pair("f00", Md5Hex("content 0")),
                                           Pair("sub/f01", Md5Hex("content 1"))));
  // An unclean spelling of the source keeps files at their place below it.
  AddAllResult unclean = payload_->AddAll(dir_.path() + "/bag/../src", *manifest_);
  // "bag/../src" is seven bytes longer than "src", so a key cut from a cleaned path by the raw
  // length would lose part of its name.
  EXPECT_THAT(unclean.checksums, ElementsAre(Pair("/f00", Md5Hex("content 0")),
                                             Pair("/sub/f01", Md5Hex("content 1"))));
  EXPECT_EQ(ReadFile(dir_ / "bag/data/sub/f01"), "content 1");

  // The walk fails at its root, so the error is the only result and nothing is copied.
  AddAllResult missing = payload_->AddAll(dir_ / "nothing", *manifest_);
  EXPECT_THAT(missing.checksums, IsEmpty());
  EXPECT_THAT(Messages(missing.errors),
              ElementsAre("lstat " + (dir_ / "nothing") + ": No such file or directory"));
}

TEST_F(PayloadTest, OctetStreamSum) {
  OctetStream empty = payload_->OctetStreamSum();
  EXPECT_EQ(empty.octets, 0);
  EXPECT_EQ(empty.streams, 0);
  WriteFile(dir_ / "bag/data/three", "123");
  WriteFile(dir_ / "bag/data/sub/five", "12345");
  // 3 + 5 = 8 octets in two files; the directory "sub" adds to neither number.
  OctetStream sum = payload_->OctetStreamSum();
  EXPECT_EQ(sum.octets, 8);
  EXPECT_EQ(sum.streams, 2);
}

}  // namespace
}  // namespace qrw::bagit
