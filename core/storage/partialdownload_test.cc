#include "core/storage/partialdownload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/temp_dir.h"

namespace qrw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kSize = int64_t{1} << 30;

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  (void)fs::Walk(dir, [&](const std::string& p, const fs::FileInfo&) {
    if (p != dir) names.push_back(filepath::Base(p));
    return Error();
  });
  return names;
}

class PartialDownloadTest : public ::testing::Test {
 protected:
  // Records at every step, whatever the time.
  static RecordCadence EveryStep() { return {std::chrono::seconds(0), 0, nullptr}; }
  PartialRecord Object() const { return {"restoration", "bag.tar", "\"abc\"", kSize, 0, {}}; }
  std::string Path() const { return dir_.path() + "/bag.tar"; }
  // An earlier run's partial file of `content`, with `record` beside it.
  void Leave(const std::string& content, const std::string& record) {
    Write(PartialFilePath(Path()), content);
    Write(PartialRecordPath(Path()), record);
  }

  qrw::testing::TempDir dir_;
};

TEST_F(PartialDownloadTest, RecordRoundTripsAndIsReplacedWhole) {
  PartialRecord r = Object();
  r.Key = "dir/b\"a g\n.tar";
  r.Written = 12345;
  r.Extents = {{20000, 5}, {kSize - 10, 10}};
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(Path()), r).ok());
  Result<PartialRecord> back = ReadPartialRecord(PartialRecordPath(Path()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->SameObject(r));
  EXPECT_EQ(back->Written, 12345);
  EXPECT_EQ(back->Extents, r.Extents);
  EXPECT_EQ(back->KeptBytes(), 12345 + 15);
  EXPECT_THAT(Names(dir_.path()), ElementsAre(".bag.tar.qrw-partial.json"));
}

// What an earlier run left continues only when its record names this very
// object and the file holds what the record claims; anything else starts
// over, emptied, with its record gone. A record without extents (of the
// prefix alone) is read as one with none.
TEST_F(PartialDownloadTest, OnlyARecordOfThisObjectIsContinued) {
  const std::string kept(1000, 'k');
  auto record = [](const std::string& bucket, const std::string& key, const std::string& etag,
                   const std::string& size, const std::string& written,
                   const std::string& extents = "") {
    return R"({"bucket": ")" + bucket + R"(", "key": ")" + key + R"(", "etag": ")" + etag +
           R"(", "size": )" + size + R"(, "written": )" + written +
           (extents.empty() ? "" : R"(, "extents": )" + extents) + "}";
  };
  auto withExtents = [&](const std::string& extents) {
    return record("restoration", "bag.tar", R"(\"abc\")", std::to_string(kSize), "100", extents);
  };
  std::string many = "[";
  for (int i = 0; i <= 256; ++i) many += Sprintf("%s[%d, 1]", i > 0 ? ", " : "", 200 + 2 * i);
  many += "]";
  const std::string etag = R"(\"abc\")";
  const std::string size = std::to_string(kSize);
  struct Case {
    const char* what;
    std::string record;
    int64_t from;
    std::vector<ByteRange> extents = {};
  };
  for (const Case& c : {
           Case{"the same object", record("restoration", "bag.tar", etag, size, "1000"), 1000},
           Case{"another bucket", record("receiving", "bag.tar", etag, size, "1000"), 0},
           Case{"another key", record("restoration", "bag2.tar", etag, size, "1000"), 0},
           Case{"another version", record("restoration", "bag.tar", R"(\"abd\")", size, "1000"), 0},
           Case{"another size", record("restoration", "bag.tar", etag, "2000", "1000"), 0},
           Case{"more than the file holds", record("restoration", "bag.tar", etag, size, "1001"), 0},
           Case{"more than the object", record("restoration", "bag.tar", etag, "999", "1000"), 0},
           Case{"negative", record("restoration", "bag.tar", etag, size, "-1"), 0},
           Case{"a size as text", record("restoration", "bag.tar", etag, "\"1\"", "1000"), 0},
           Case{"not JSON", "{\"bucket\": ", 0},
           Case{"a field missing", R"({"bucket": "restoration", "key": "bag.tar"})", 0},
           Case{"an array", "[1, 2]", 0},
           Case{"extents", withExtents("[[200, 100], [500, 500]]"), 100, {{200, 100}, {500, 500}}},
           Case{"extents only", record("restoration", "bag.tar", etag, size, "0", "[[10, 5]]"), 0,
                {{10, 5}}},
           Case{"no extents", withExtents("[]"), 100},
           Case{"extents beyond the file", withExtents("[[900, 101]]"), 0},
           Case{"extents not a list", withExtents("5"), 0},
           Case{"a pair of three", withExtents("[[200, 10, 1]]"), 0},
           Case{"a length as text", withExtents(R"([[200, "10"]])"), 0},
           Case{"out of order", withExtents("[[500, 10], [200, 10]]"), 0},
           Case{"overlapping", withExtents("[[200, 100], [250, 10]]"), 0},
           Case{"touching", withExtents("[[200, 100], [300, 10]]"), 0},
           Case{"touching the prefix", withExtents("[[100, 10]]"), 0},
           Case{"inside the prefix", withExtents("[[50, 10]]"), 0},
           Case{"empty", withExtents("[[200, 0]]"), 0},
           Case{"negative", withExtents("[[200, -5]]"), 0},
           Case{"beyond the object", withExtents("[[9223372036854775000, 1000]]"), 0},
           Case{"too many", withExtents(many), 0},
       }) {
    SCOPED_TRACE(c.what);
    Leave(kept, c.record);
    Result<std::unique_ptr<PartialDownload>> d = PartialDownload::Open(Path(), Object());
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d.value()->resume_from(), c.from);
    EXPECT_EQ(d.value()->kept_extents(), c.extents);
    if (!d.value()->continues()) {
      EXPECT_EQ(Slurp(PartialFilePath(Path())), "");
      EXPECT_EQ(Slurp(PartialRecordPath(Path())), "<missing>");
    } else {
      EXPECT_EQ(Slurp(PartialFilePath(Path())), kept);
    }
    d.value()->Discard();
    EXPECT_THAT(Names(dir_.path()), IsEmpty());
  }
}

// The record moves forward only in steps (about a hundredth of the object),
// and once the run ends with what it reached; with nothing reached, nothing
// is kept. Commit gives the file its name and removes the record.
TEST_F(PartialDownloadTest, RecordFollowsThePrefixAndCommitRemovesIt) {
  {
    auto d = PartialDownload::Open(Path(), Object());
    ASSERT_TRUE(d.ok());
  }
  EXPECT_THAT(Names(dir_.path()), IsEmpty());

  const int64_t step = kSize / 100;
  {
    auto d = PartialDownload::Open(Path(), Object(), EveryStep());
    ASSERT_TRUE(d.ok());
    d.value()->Reached(step - 1);
    EXPECT_EQ(Slurp(PartialRecordPath(Path())), "<missing>");
    d.value()->Reached(step + 5);
    EXPECT_EQ(ReadPartialRecord(PartialRecordPath(Path()))->Written, step + 5);
    d.value()->Reached(step + 6);
    EXPECT_EQ(ReadPartialRecord(PartialRecordPath(Path()))->Written, step + 5);
    ASSERT_TRUE(d.value()->file().Truncate(step + 6).ok());
  }  // destroyed without Commit: kept, with all it reached
  EXPECT_EQ(ReadPartialRecord(PartialRecordPath(Path()))->Written, step + 6);

  auto d = PartialDownload::Open(Path(), Object());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value()->resume_from(), step + 6);
  // Only a file of exactly the object's size takes the name.
  ASSERT_TRUE(d.value()->file().Truncate(kSize + 1).ok());
  Error grown = d.value()->Commit();
  EXPECT_EQ(grown.kind(), ErrorKind::kMismatch) << grown.message();
  EXPECT_EQ(Slurp(Path()), "<missing>");
  d.value().reset();
  d = PartialDownload::Open(Path(), Object());
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.value()->file().Truncate(kSize).ok());
  ASSERT_TRUE(d.value()->Commit().ok());
  EXPECT_THAT(Names(dir_.path()), ElementsAre("bag.tar"));
}

// The record moves forward no more often than its interval, and only by a
// step at least: a GiB that comes at 100 MiB/s is recorded a handful of
// times, not at every step, and a run that ends records the rest.
TEST_F(PartialDownloadTest, RecordMovesForwardAtMostOnceAnInterval) {
  RecordCadence::Clock::time_point now{};
  auto d = PartialDownload::Open(Path(), Object(),
                                 {std::chrono::seconds(2), 0, [&now] { return now; }});
  ASSERT_TRUE(d.ok());
  const int64_t step = kSize / 100;
  d.value()->Reached(step);
  EXPECT_EQ(d.value()->records_written(), 0);  // not yet an interval since the open
  now += std::chrono::seconds(10);
  d.value()->Reached(step + 1);
  EXPECT_EQ(d.value()->records_written(), 1);
  now += std::chrono::seconds(10);
  d.value()->Reached(2 * step);  // time enough, but less than a step since
  EXPECT_EQ(d.value()->records_written(), 1);

  // Nearly all the rest in slices of 1 MiB, 8 ms apart: about 8 s.
  int64_t reached = 0;
  for (int64_t at = 2 * step; at < kSize; at += int64_t{1} << 20) {
    now += std::chrono::milliseconds(8);
    d.value()->Reached(reached = at);
  }
  EXPECT_EQ(d.value()->records_written(), 1 + 5);
  EXPECT_LT(ReadPartialRecord(PartialRecordPath(Path()))->Written, reached);
  EXPECT_EQ(d.value()->Keep(), reached);
  EXPECT_EQ(d.value()->records_written(), 7);
  EXPECT_EQ(ReadPartialRecord(PartialRecordPath(Path()))->Written, reached);
}

// A file longer than its object is cut to the object's size as it is
// opened, keeping what its record claims.
TEST_F(PartialDownloadTest, FileLongerThanItsObjectIsCutToIt) {
  PartialRecord r = Object();
  r.Written = 1000;
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(Path()), r).ok());
  Write(PartialFilePath(Path()), std::string(1000, 'k'));
  ASSERT_EQ(::truncate(PartialFilePath(Path()).c_str(), kSize + 4096), 0);
  auto d = PartialDownload::Open(Path(), Object());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value()->resume_from(), 1000);
  EXPECT_EQ(d.value()->file().Size().value(), kSize);
  d.value()->Discard();
}

// Whole ranges beyond the prefix are recorded with it in the same steps,
// merged where they touch and joining the prefix when they reach it; a run
// that ends keeps them, and the next one continues with them. Beyond the
// most a record holds, the first ones are kept.
TEST_F(PartialDownloadTest, WholeRangesAreRecordedBesideThePrefix) {
  const int64_t step = kSize / 100;
  auto recorded = [&] { return ReadPartialRecord(PartialRecordPath(Path())); };
  {
    auto d = PartialDownload::Open(Path(), Object(), EveryStep());
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.value()->file().Truncate(8 * step).ok());
    d.value()->Whole({5 * step, step - 1});
    EXPECT_FALSE(recorded().ok());
    d.value()->Whole({3 * step, 2});
    ASSERT_TRUE(recorded().ok());
    EXPECT_EQ(recorded()->Written, 0);
    EXPECT_EQ(recorded()->Extents,
              (std::vector<ByteRange>{{3 * step, 2}, {5 * step, step - 1}}));
    d.value()->Whole({3 * step + 2, 2 * step - 2});  // fills the gap between them
    d.value()->Reached(step);
    EXPECT_EQ(recorded()->Extents, (std::vector<ByteRange>{{3 * step, 3 * step - 1}}));
    d.value()->Whole({step, 2 * step});  // reaches the prefix
    EXPECT_EQ(recorded()->Written, 6 * step - 1);
    EXPECT_THAT(recorded()->Extents, IsEmpty());
    d.value()->Whole({7 * step, 10});
  }  // kept, with all it reached
  EXPECT_EQ(recorded()->Extents, (std::vector<ByteRange>{{7 * step, 10}}));
  {
    auto d = PartialDownload::Open(Path(), Object());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value()->resume_from(), 6 * step - 1);
    EXPECT_EQ(d.value()->kept_extents(), (std::vector<ByteRange>{{7 * step, 10}}));
    for (int64_t i = 0; i < 300; ++i) d.value()->Whole({8 * step + 2 * i, 1});
    EXPECT_EQ(d.value()->Keep(), 6 * step - 1 + 10 + 255);
  }
  ASSERT_TRUE(recorded().ok());
  ASSERT_EQ(recorded()->Extents.size(), kMaxPartialExtents);
  EXPECT_EQ(recorded()->Extents.back(), (ByteRange{8 * step + 2 * 254, 1}));
}

// Only the file that was written takes the final name: one that another
// put at its name (having renamed it away) fails the commit, and is neither
// renamed into place nor removed; the same for a download's temporary file.
TEST_F(PartialDownloadTest, OnlyTheFileWrittenIsCommitted) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "temporary");
    std::unique_ptr<PartialDownload> partial;
    std::unique_ptr<PendingFile> temporary;
    if (kept) {
      partial = std::move(PartialDownload::Open(Path(), Object())).value();
    } else {
      temporary = std::move(PendingFile::Create(Path())).value();
    }
    PendingFile& file = kept ? partial->file() : *temporary;
    ASSERT_TRUE(file.Truncate(kSize).ok());
    const std::string name = file.temporary_path();
    ASSERT_EQ(::rename(name.c_str(), (dir_.path() + "/moved").c_str()), 0);
    Write(name, "theirs");
    ASSERT_EQ(::truncate(name.c_str(), kSize), 0);
    Error err = kept ? partial->Commit() : file.Commit(kSize);
    EXPECT_EQ(err.kind(), ErrorKind::kMismatch) << err.message();
    EXPECT_EQ(Slurp(Path()), "<missing>");
    EXPECT_EQ(Slurp(name).substr(0, 6), "theirs");
    if (kept) partial->Discard(); else file.Discard();
    EXPECT_EQ(Slurp(name).substr(0, 6), "theirs");
    ::unlink(name.c_str());
    ::unlink((dir_.path() + "/moved").c_str());
  }
}

// A rename replaces what holds the final name, so a FIFO or device there
// (a download folder of /dev) fails the commit and stays as it was.
TEST_F(PartialDownloadTest, NoDeviceOrFifoIsReplaced) {
  ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
  std::unique_ptr<PendingFile> file = std::move(PendingFile::Create(Path())).value();
  ASSERT_TRUE(file->WriteAt("bag", 3, 0).ok());
  Error err = file->Commit(3);
  EXPECT_EQ(err.kind(), ErrorKind::kRefused) << err.message();
  file->Discard();
  struct stat there;
  ASSERT_EQ(::lstat(Path().c_str(), &there), 0);
  EXPECT_TRUE(S_ISFIFO(there.st_mode));
  EXPECT_THAT(Names(dir_.path()), ElementsAre("bag.tar"));
}

// A second run of the same name fails while the first holds the file; a
// link at the partial file's name is replaced, never written through.
TEST_F(PartialDownloadTest, OneRunAtATimeAndNoLinkFollowed) {
  auto first = PartialDownload::Open(Path(), Object());
  ASSERT_TRUE(first.ok());
  auto second = PartialDownload::Open(Path(), Object());
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("another download into " + Path()));
  DiscardPartial(Path());  // the running one's stays
  EXPECT_THAT(Names(dir_.path()), ElementsAre(".bag.tar.qrw-partial"));
  first.value()->Discard();

  const std::string outside = dir_.path() + "/outside.txt";
  Write(outside, "the user's own");
  ASSERT_EQ(::symlink(outside.c_str(), PartialFilePath(Path()).c_str()), 0);
  auto d = PartialDownload::Open(Path(), Object());
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d.value()->file().WriteAt("new", 3, 0).ok());
  d.value()->Discard();
  EXPECT_EQ(Slurp(outside), "the user's own");
  EXPECT_THAT(Names(dir_.path()), ElementsAre("outside.txt"));
}

// A partial file of another user at the name (one that could write to it
// after the bytes were checked) is never continued or written: it is
// replaced by a new file of this user's.
TEST_F(PartialDownloadTest, AnotherUsersPartialFileIsNotContinued) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a file of another user";
  }
  PartialRecord r = Object();
  r.Written = 1000;
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(Path()), r).ok());
  Write(PartialFilePath(Path()), std::string(1000, 'k'));
  ASSERT_EQ(::chown(PartialFilePath(Path()).c_str(), 65534, 65534), 0);
  auto d = PartialDownload::Open(Path(), Object());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d.value()->resume_from(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(PartialFilePath(Path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_size, 0);
  d.value()->Discard();
}

// Only ".NAME.part-" and six letters or digits, a regular file that no run
// holds open, is a leftover.
TEST_F(PartialDownloadTest, LeftoverTemporariesOfThisNameOnly) {
  for (const char* name : {".bag.tar.part-Ab12Cd", ".bag.tar.part-zzzzzz", ".bag.tar.part-Ab12C",
                           ".bag.tar.part-Ab12Cde", ".bag.tar.part-Ab 2Cd", ".bag.tarx.part-Ab12Cd",
                           "bag.tar.part-Ab12Cd", ".bag.tar.qrw-partial"}) {
    Write(dir_.path() + "/" + name, "x");
  }
  ASSERT_EQ(::symlink("/etc/hostname", (dir_.path() + "/.bag.tar.part-Link01").c_str()), 0);
  auto running = PendingFile::Create(Path());
  ASSERT_TRUE(running.ok());
  const std::string runningName = filepath::Base(running.value()->temporary_path());

  RemoveLeftoverTemporaries(Path());
  std::vector<std::string> left = Names(dir_.path());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(
                        ".bag.tar.part-Ab 2Cd", ".bag.tar.part-Ab12C", ".bag.tar.part-Ab12Cde",
                        ".bag.tar.part-Link01", ".bag.tar.qrw-partial", ".bag.tarx.part-Ab12Cd",
                        "bag.tar.part-Ab12Cd", runningName));
}

}  // namespace
}  // namespace qrw
