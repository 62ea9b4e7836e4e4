// The entry rules as the program meets them: hand-made tars at their edges,
// every type flag byte, sparse files whose holes or maps could stall the
// read or fill memory, and a tar file changed while it was checked. Each
// bag is validated in a child process with a time limit, so that a stall
// or a runaway fails the test instead of hanging it.
#include "core/validation/tarjudge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/validation/tarstream.h"
#include "core/validation/validator.h"
#include "testing/scoped_env.h"
#include "testing/tartestcases.h"
#include "testing/temp_dir.h"
#include "testing/testbag.h"

namespace qrw {
namespace {

using ::testing::HasSubstr;
using tar::testing::RawEnd;
using tar::testing::RawEntry;
using testing::GoodBagFiles;
using testing::RawBag;
using testing::RawSparse;
using testing::TempDir;

struct Outcome {
  bool finished = false;  // within the time limit
  bool valid = false;
  std::string reason;
  long peakKiB = 0;  // the child's peak resident memory
};

// Validates `path` in a child process that may take `seconds`.
Outcome ValidateBounded(const std::string& path, unsigned seconds = 30) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(seconds);
    Result<Validator> v = NewValidator(path);
    const bool valid = v.ok() && v->IsValid();
    const std::string out = std::string(valid ? "P" : "F") + (v.ok() ? v->Failure.message() : "");
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) _exit(1);
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  struct rusage usage{};
  EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
  Outcome outcome;
  outcome.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !got.empty();
  outcome.valid = got.starts_with("P");
  outcome.reason = got.empty() ? "" : got.substr(1);
  outcome.peakKiB = usage.ru_maxrss;
  return outcome;
}

constexpr long kMostKiB = 400 << 10;

tar::Header Entry(std::string name, char flag, int64_t holes = -1) {
  tar::Header h;
  h.name = std::move(name);
  h.typeflag = flag;
  if (holes >= 0) {
    h.sparse = true;
    h.size = holes + 1;
    h.holeBytes = holes;
  }
  return h;
}

// The verdicts themselves, entry after entry of one archive: the top folder
// is the first type-5 entry (a dump-dir before it is skipped), a trailing
// slash is cleaned from a file's path, and the holes of all sparse files
// count together.
TEST(TarJudgeTest, VerdictsEntryAfterEntry) {
  TarJudge judge("/bags/miami.b.tar", "/bags", /*holeLimit=*/100);
  struct Step {
    tar::Header header;
    EntryKind kind;
    std::string rel;
    std::string problem;
  };
  const std::vector<Step> steps = {
      {Entry("other/", 'D'), EntryKind::kSkipped, "other", ""},
      {Entry("miami.b/", '5'), EntryKind::kFolder, "miami.b", ""},
      {Entry("wrong/", '5'), EntryKind::kFolder, "wrong", ""},  // checked once only
      {Entry("miami.b/data/x/", '0'), EntryKind::kFile, "miami.b/data/x", ""},
      {Entry("miami.b/data/y", '\0'), EntryKind::kFile, "miami.b/data/y", ""},
      {Entry("miami.b/data/z", 'Z'), EntryKind::kSkipped, "miami.b/data/z", ""},
      {Entry("miami.b/data/s1", '0', 60), EntryKind::kFile, "miami.b/data/s1", ""},
      {Entry("miami.b/data/s2", '0', 40), EntryKind::kFile, "miami.b/data/s2", ""},
      {Entry("miami.b/data/s3", '0', 1), EntryKind::kFile, "", "is a sparse file of 2 bytes"},
      {Entry("miami.b/../../x", '0'), EntryKind::kFile, "", "leads outside"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.header.name);
    const EntryVerdict v = judge.Judge(step.header);
    if (!step.problem.empty()) {
      EXPECT_THAT(v.problem, HasSubstr(step.problem));
      continue;
    }
    EXPECT_EQ(v.problem, "");
    EXPECT_EQ(v.kind, step.kind);
    EXPECT_EQ(v.rel, step.rel);
    EXPECT_EQ(v.payload, step.kind == EntryKind::kFile);
  }
  EXPECT_EQ(judge.OutputDir(), "/bags/other");
  EXPECT_EQ(TarJudge("/bags/miami.b.tar", "/bags").Judge(Entry("b/", '5')).problem,
            "Bag 'miami.b.tar' should untar to a folder named 'miami.b', but it untars to 'b'. "
            "Please repackage this bag and try again.");
}

TEST(TarJudgeTest, HandMadeTarsGiveTheirVerdicts) {
  for (const testing::RawTarCase& c : testing::RawTarCases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / ("miami." + c.name + ".tar");
    testing::WriteTextFile(path, c.tar);
    const Outcome got = ValidateBounded(path);
    ASSERT_TRUE(got.finished);
    EXPECT_LT(got.peakKiB, kMostKiB);
    EXPECT_EQ(got.valid, c.valid) << got.reason;
    EXPECT_THAT(got.reason, HasSubstr(c.reason));
    EXPECT_THAT(got.reason, HasSubstr(c.hint));
  }
}

// Only '0' and NUL make files: a bag whose one copy of a listed file has
// any other type flag byte fails, and says how the file is stored.
TEST(TarJudgeTest, EveryOtherTypeFlagIsSkipped) {
  TempDir tmp;
  const std::string path = tmp / "miami.flags.tar";
  const std::string a = GoodBagFiles().at("data/a.txt");
  const std::string extensions = "xgXLK";
  for (int byte = 0; byte < 256; ++byte) {
    const char flag = static_cast<char>(byte);
    if (flag == '0' || flag == '\0' || flag == '5' || extensions.find(flag) != std::string::npos) {
      continue;
    }
    SCOPED_TRACE(byte);
    // Links, devices, folders and FIFOs hold no content.
    const bool headerOnly = flag >= '1' && flag <= '6';
    testing::WriteTextFile(
        path, RawBag("miami.flags", GoodBagFiles(),
                     {{"data/a.txt", RawEntry({"miami.flags/data/a.txt", flag},
                                              headerOnly ? "" : a)}}) +
                  RawEnd());
    Result<Validator> v = NewValidator(path);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->IsValid());
    EXPECT_THAT(v->Failure.message(), HasSubstr("data/a.txt is stored in the tar as "));
  }
}

// The zeros of holes count against a limit: 2^62 bytes of them fail at
// once, naming the entry and its size; under a limit set lower, a few
// hundred are read as zeros, a few more fail.
TEST(TarJudgeTest, SparseHolesAreBounded) {
  TempDir tmp;
  const std::string name = "miami.holes/data/a.txt";
  auto write = [&](int64_t size, const std::string& map, const std::string& stored) {
    testing::BagFiles files = GoodBagFiles();
    files["data/a.txt"] = stored;
    if (size < (1 << 20)) files["data/a.txt"].resize(static_cast<size_t>(size), '\0');
    files["manifest-md5.txt"] = testing::Md5ManifestOf(files);
    testing::WriteTextFile(tmp / "miami.holes.tar",
                           RawBag("miami.holes", files,
                                  {{"data/a.txt", RawSparse(name, size, map, stored)}}) +
                               RawEnd());
  };
  write(int64_t{1} << 62, "0,1", "x");
  Outcome got = ValidateBounded(tmp / "miami.holes.tar");
  ASSERT_TRUE(got.finished);
  EXPECT_FALSE(got.valid);
  EXPECT_EQ(got.reason, "Tar entry '" + name +
                            "' is a sparse file of 4611686018427387904 bytes, whose holes bring "
                            "the zeros this tar expands to past 68719476736 bytes; "
                            "QRW_MAX_SPARSE_HOLE_BYTES raises that limit.");

  testing::ScopedEnv env({std::pair<std::string, std::string>("QRW_MAX_SPARSE_HOLE_BYTES", "600")});
  write(602, "0,1", "x");
  got = ValidateBounded(tmp / "miami.holes.tar");
  EXPECT_THAT(got.reason, HasSubstr("past 600 bytes"));
  write(601, "0,1", "x");
  got = ValidateBounded(tmp / "miami.holes.tar");
  EXPECT_TRUE(got.valid) << got.reason;
}

// A sparse manifest is never expanded into memory: its holes make a line
// too long for the bag reader, which fails it as such.
TEST(TarJudgeTest, SparseManifestFailsAsOverLong) {
  TempDir tmp;
  const std::string path = tmp / "miami.long.tar";
  testing::WriteTextFile(
      path, RawBag("miami.long", GoodBagFiles(),
                   {{"manifest-md5.txt",
                     RawSparse("miami.long/manifest-md5.txt", int64_t{1} << 30, "0,1", "x")}}) +
                RawEnd());
  const Outcome got = ValidateBounded(path, 120);
  ASSERT_TRUE(got.finished);
  EXPECT_LT(got.peakKiB, kMostKiB);
  EXPECT_FALSE(got.valid);
  EXPECT_THAT(got.reason, HasSubstr("manifest-md5.txt could not be read whole"));
  EXPECT_THAT(got.reason, HasSubstr("line 1 is longer than 65535 bytes"));
}

// A tar file written, cut or replaced after it was opened no longer
// stamps as it did.
TEST(TarJudgeTest, ChangedTarSaysSo) {
  TempDir tmp;
  const std::string path = tmp / "miami.changing.tar";
  testing::WriteBagTar(path, "miami.changing", GoodBagFiles());
  const std::string bytes = testing::ReadTextFile(path);
  const std::string changed =
      "miami.changing.tar: the tar file changed while it was being checked; check it again once "
      "it is complete.";
  struct Change {
    const char* what;
    std::string command;
  };
  for (const Change& c : {Change{"rewritten", "printf X | dd of=" + path + " bs=1 seek=600 "
                                                                             "conv=notrunc"},
                          Change{"cut", "truncate -s 2048 " + path},
                          Change{"replaced", "cp " + path + " " + path + ".new && mv " + path +
                                                 ".new " + path}}) {
    SCOPED_TRACE(c.what);
    testing::WriteTextFile(path, bytes);
    StreamedTar tar = StreamTar(path);
    ASSERT_TRUE(tar.Result.ErrorMessage.empty()) << tar.Result.ErrorMessage;
    EXPECT_EQ(TarChangedProblem(tar.Result.InputFile, tar.Stamp), "");
    usleep(20000);  // past the file system's time granularity
    ASSERT_EQ(system((c.command + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(TarChangedProblem(tar.Result.InputFile, tar.Stamp), changed);
  }
}

}  // namespace
}  // namespace qrw
