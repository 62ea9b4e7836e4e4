#include "platform/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qrw::io {
namespace {

using qrw::testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the process's file-creation mask for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(FileCreateNewTest, MakesAWritableFileWithTheModeLessTheUmask) {
  TempDir tmp;
  ScopedUmask mask(027);
  for (mode_t mode : {0644, 0600, 0777}) {
    const std::string path = tmp / ("f" + std::to_string(mode));
    Result<File> file = File::CreateNew(path, mode);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_FALSE(file->Write("bytes", 5).failed());
    ASSERT_FALSE(file->Close().failed());
    EXPECT_EQ(Slurp(path), "bytes");
    EXPECT_EQ(fs::Stat(path)->mode & 07777, mode & ~0027u) << std::oct << mode;
  }
}

// Whatever stands at the path, a file, a directory or a symbolic link
// (dangling or not), stays as it was: no truncation, no file made at a
// link's target.
TEST(FileCreateNewTest, LeavesWhatAlreadyStandsThereAlone) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "kept";
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("file", (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink("target", (tmp / "dangling").c_str()), 0);
  for (const char* name : {"file", "dir", "link", "dangling"}) {
    const std::string path = tmp / name;
    Result<File> file = File::CreateNew(path, 0644);
    ASSERT_FALSE(file.ok()) << name;
    EXPECT_EQ(file.error().errnum(), EEXIST) << name;
    EXPECT_EQ(file.error().message(), "open " + path + ": File exists");
  }
  EXPECT_EQ(Slurp(tmp / "file"), "kept");
  EXPECT_TRUE(fs::IsNotExist(fs::Lstat(tmp / "target").error()));
}

TEST(FileCreateTest, TruncatesAnExistingFileAndGivesANewOneTheMode) {
  TempDir tmp;
  ScopedUmask mask(022);
  std::ofstream(tmp / "old") << "old content";
  Result<File> old = File::Create(tmp / "old", 0600);
  ASSERT_TRUE(old.ok());
  ASSERT_FALSE(old->Close().failed());
  EXPECT_EQ(Slurp(tmp / "old"), "");

  ASSERT_TRUE(File::Create(tmp / "new", 0640).ok());
  EXPECT_EQ(fs::Stat(tmp / "new")->mode & 07777, 0640u);
  ASSERT_TRUE(File::Create(tmp / "default").ok());
  EXPECT_EQ(fs::Stat(tmp / "default")->mode & 07777, 0644u);
}

TEST(FileSizeTest, FollowsWhatIsWrittenThroughAnyDescriptor) {
  TempDir tmp;
  Result<File> file = File::Create(tmp / "f");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Size().value(), 0);
  ASSERT_TRUE(file->Write("12345", 5).ok());
  std::ofstream(tmp / "f", std::ios::app) << "678";
  EXPECT_EQ(file->Size().value(), 8);
}

// Whatever stands at the path opens at once, a FIFO without a writer
// included, and Mode tells which kind it is; a missing path is open's error.
TEST(FileOpenNonBlockingTest, OpensEveryKindWithoutWaiting) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("dir", (tmp / "link").c_str()), 0);
  const struct {
    const char* name;
    mode_t type;
  } cases[] = {{"file", S_IFREG}, {"dir", S_IFDIR}, {"fifo", S_IFIFO}, {"link", S_IFDIR}};
  for (const auto& c : cases) {
    Result<File> file = File::OpenNonBlocking(tmp / c.name);
    ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message();
    Result<mode_t> mode = file->Mode();
    ASSERT_TRUE(mode.ok()) << c.name;
    EXPECT_EQ(mode.value() & S_IFMT, c.type) << c.name;
  }
  Result<File> missing = File::OpenNonBlocking(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "missing") + ": No such file or directory");
}

// A directory handle serves OpenBeneath for the files below it, keeps its
// rules (nothing out of the directory), and is refused for a non-directory.
TEST(FileOpenDirectoryTest, ServesOpenBeneathAndRefusesAFile) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "bag").c_str(), 0755), 0);
  const std::string bag = tmp / "bag";
  std::ofstream(bag + "/inside") << "x";
  std::ofstream(tmp / "outside") << "y";
  ASSERT_EQ(symlink("../outside", (bag + "/out").c_str()), 0);
  Result<File> dir = File::OpenDirectory(bag);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  Result<File> inside = File::OpenBeneath(dir->fd(), bag, "inside");
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  EXPECT_EQ(inside->SizeAtOpen(), 1);
  EXPECT_FALSE(File::OpenBeneath(dir->fd(), bag, "out").ok());
  Result<File> notDir = File::OpenDirectory(tmp / "outside");
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message(), "open " + (tmp / "outside") + ": Not a directory");
}

// One read at the offset: what is there, fewer bytes at the end, none past
// it, and the descriptor's own position left where it was.
TEST(ReadAtTest, ReadsAtTheOffsetWithoutMovingThePosition) {
  TempDir tmp;
  std::ofstream(tmp / "f") << "0123456789";
  Result<File> file = File::Open(tmp / "f");
  ASSERT_TRUE(file.ok());
  char buf[8] = {};
  EXPECT_EQ(ReadAt(file->fd(), buf, 4, file->path(), 3).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(ReadAt(file->fd(), buf, 8, file->path(), 7).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(ReadAt(file->fd(), buf, 8, file->path(), 10).value(), 0u);
  EXPECT_EQ(file->Read(buf, 2).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "01");

  Result<size_t> bad = ReadAt(-1, buf, 1, "/x/y", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read /x/y: Bad file descriptor");
}

// What stands at the name decides: only a regular file within the bound is
// read; a FIFO is passed over without waiting for a writer, a link is never
// followed.
TEST(ReadSmallFileTest, ReadsOnlyASmallRegularFile) {
  TempDir tmp;
  std::ofstream(tmp / "small") << "12345";
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("small", (tmp / "link").c_str()), 0);
  EXPECT_EQ(ReadSmallFile(tmp / "small", 5).value(), "12345");
  EXPECT_EQ(ReadSmallFile(tmp / "small", 4).value(), std::nullopt);
  EXPECT_EQ(ReadSmallFile(tmp / "fifo", 5).value(), std::nullopt);
  EXPECT_EQ(ReadSmallFile(tmp.path(), 5).value(), std::nullopt);
  EXPECT_EQ(ReadSmallFile(tmp / "link", 5).error().errnum(), ELOOP);
  EXPECT_EQ(ReadSmallFile(tmp / "none", 5).error().message(),
            "open " + (tmp / "none") + ": No such file or directory");
}

TEST(ReplaceFileTest, ReplacesWholeOrLeavesTheOldFile) {
  TempDir tmp;
  std::ofstream(tmp / "staging") << "left by a crash";
  std::ofstream(tmp / "record") << "old";
  ASSERT_TRUE(ReplaceFile(tmp / "record", tmp / "staging", "new").ok());
  EXPECT_EQ(Slurp(tmp / "record"), "new");
  EXPECT_FALSE(fs::Lstat(tmp / "staging").ok());

  // A folder at the name cannot be replaced by a file.
  ASSERT_TRUE(fs::MkdirAll(tmp / "dir/inside", 0755).ok());
  Error err = ReplaceFile(tmp / "dir", tmp / "staging", "new");
  EXPECT_EQ(err.message(), "rename " + (tmp / "dir") + ": Is a directory");
  EXPECT_FALSE(fs::Lstat(tmp / "staging").ok());
  EXPECT_TRUE(fs::Lstat(tmp / "dir/inside").ok());
}

}  // namespace
}  // namespace qrw::io
