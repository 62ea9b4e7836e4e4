// End-to-end tests of the qrw_validate program: the built binary run on bags
// written by the tests, with its standard output, standard error and exit
// status checked exactly.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/json_schema.h"
#include "testing/pseudo_terminal.h"
#include "testing/testbag.h"
#include "partner-apps/common/startup.h"

#ifndef QRW_VALIDATE_BIN
#error "QRW_VALIDATE_BIN is set by the build"
#endif

namespace qrw {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::BagFiles;
using testing::GoodBagFiles;
using testing::ListDir;
using testing::ReadTextFile;
using testing::TempDir;
using testing::WriteBagDir;
using testing::WriteBagTar;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs qrw_validate with `args` in the folder `cwd`; with `removeCwd` the
// child removes that (empty) folder after entering it, so that the working
// directory can no longer be determined.
Outcome RunValidate(const std::vector<std::string>& args, const std::string& cwd,
                bool removeCwd = false) {
  TempDir capture;
  const std::string outPath = capture / "out";
  const std::string errPath = capture / "err";
  std::vector<std::string> argv = {QRW_VALIDATE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    if (removeCwd && rmdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  Outcome run;
  int wstatus = 0;
  EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
  run.status = WEXITSTATUS(wstatus);
  run.out = ReadTextFile(outPath);
  run.err = ReadTextFile(errPath);
  return run;
}

const std::string kBanner =
    "qrw_validate Version 1.03\n"
    "Quarrow partner tools, from the Quarrow digital-preservation repository\n";

const std::string kSpecUrl =
    std::string(apps::kProfileReferenceLine) + "\n" + apps::kBagSpecUrl + "\n";

class QrwValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBagTar(tmp_ / "miami.good.tar", "miami.good", GoodBagFiles());
    WriteBagTar(tmp_ / "miami.also_good.b01.of02.tar", "miami.also_good.b01.of02",
                GoodBagFiles());
    WriteBagDir(tmp_ / "miami.good_dir", GoodBagFiles());
    BagFiles several = GoodBagFiles();
    several["bag-info.txt"] = "Source-Organization: Miami\n";
    several["quarrow-info.txt"] = "Access: public\n";
    several["data/a.txt"] = "Changed after the manifest was made.\n";
    WriteBagTar(tmp_ / "miami.several.tar", "miami.several", several);
  }

  TempDir tmp_;
};

TEST_F(QrwValidateTest, StartUpStatuses) {
  Outcome none = RunValidate({}, tmp_.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "Please specify one or more bags to validate. Or use qrw_validate -help for help.\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-version"}, {"--version", "-help", "miami.good.tar"}}) {
    Outcome version = RunValidate(args, tmp_.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, kBanner);
    EXPECT_EQ(version.err, "");
  }

  Outcome help = RunValidate({"-help", "miami.good.tar"}, tmp_.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kBanner +
                          "\n"
                          "qrw_validate <path1> <path2> ... <pathN>\n"
                          "Validates bags for Quarrow.\n"
                          "Each path param should be the path to a tar file, or the path to a "
                          "directory\n"
                          "that you want to tar up and send to Quarrow.\n"
                          "\n"
                          "Examples:\n"
                          "\tqrw_validate /home/josie/example.edu.my_archive.tar\n"
                          "\tqrw_validate example.edu.archive_one.tar example.edu.archive_two.tar\n"
                          "\tqrw_validate /home/josie/example.edu.my_archive/\n"
                          "\n" +
                          kSpecUrl + "\nUsage of " + QRW_VALIDATE_BIN + ":\n" +
                          "  -help=false: Show help\n"
                          "  -jobs=1: Validate up to this many bags at once\n"
                          "  -json=false: Write the verdicts as JSON Lines, one object per bag "
                          "and a summary\n"
                          "  -strict=false: Also check what BagIt requires: every manifest, "
                          "Payload-Oxum\n"
                          "  -version=false: Print version and exit\n");
  EXPECT_EQ(help.err, "");

  Outcome unknown = RunValidate({"-x", "miami.good.tar"}, tmp_.path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, StartsWith("flag provided but not defined: -x\nUsage of "));
}

TEST_F(QrwValidateTest, GoodBagsPrintPassLinesWithPathsAsTyped) {
  Outcome run = RunValidate({"miami.good.tar", "./miami.good_dir/", tmp_ / "miami.also_good.b01.of02.tar"},
                        tmp_.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[PASS] miami.good.tar is a valid Quarrow bag\n"
                     "[PASS] ./miami.good_dir/ is a valid Quarrow bag\n"
                     "[PASS] " + (tmp_ / "miami.also_good.b01.of02.tar") +
                         " is a valid Quarrow bag\n");
  EXPECT_EQ(run.err, "3 bags: 3 valid, 0 invalid, 0 unreadable\n");
  EXPECT_THAT(ListDir(tmp_.path()), ElementsAre("miami.also_good.b01.of02.tar", "miami.good.tar",
                                                "miami.good_dir", "miami.several.tar"));
}

TEST_F(QrwValidateTest, FailuresPrintReasonsThenTheProfileReference) {
  Outcome run = RunValidate({"miami.good.tar", "miami.several.tar", "my_archive", "miami.gone.tar"},
                        tmp_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "[PASS] miami.good.tar is a valid Quarrow bag\n"
            // A multi-line report: only its first line is indented, and the
            // line feed that ends it is followed by an empty line.
            "[FAIL] miami.several.tar is not valid for the following reasons:\n"
            "  In tag file, access (rights) value 'public' is not valid.\n"
            "Required field Title is missing from tag files bag-info.txt and "
            "quarrow-info.txt.\n"
            "The following checksums could not be verified:\n"
            "  File checksum 46fd009f2bb03a7ee0af6caaddcd1850 is not valid for "
            "data/a.txt:5b5dcb3a593dcb1eb3bf8fd660716d5b.\n"
            "\n"
            "[FAIL] my_archive is not valid for the following reasons:\n"
            "  Bag name 'my_archive' should start with your institution ID,\n"
            "followed by a period and the object name.\n"
            "For example, 'miami.my_archive.tar' for a tar file,\n"
            "or 'miami.my_archive' for a directory.\n"
            "[FAIL] miami.gone.tar could not be read: open " + (tmp_ / "miami.gone.tar") +
            ": No such file or directory\n"
            "\n" + kSpecUrl);
  EXPECT_EQ(run.err, "4 bags: 1 valid, 2 invalid, 1 unreadable\n");
}

// Status 3 says that some path could not be checked at all, when no bag
// was found invalid; an invalid bag makes it 1 whatever else happened. The
// lines printed are the same either way.
TEST_F(QrwValidateTest, PathsThatCannotBeReadEndWithStatusThree) {
  struct Case {
    std::vector<std::string> paths;
    int status;
  };
  for (const Case& c : std::vector<Case>{{{"miami.good.tar", "miami.gone.tar"}, 3},
                                         {{"miami.gone_dir"}, 3},
                                         {{"miami.gone.tar", "miami.several.tar"}, 1},
                                         {{"miami.gone.tar", "my_archive"}, 1}}) {
    SCOPED_TRACE(c.paths.back());
    Outcome run = RunValidate(c.paths, tmp_.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, ::testing::HasSubstr("[FAIL] miami.gone"));
    EXPECT_THAT(run.out, ::testing::EndsWith("\n" + kSpecUrl));
  }
}

TEST_F(QrwValidateTest, EveryArgumentIsAPathOptionsIncluded) {
  Outcome run = RunValidate({"-help=false", "miami.good.tar", "--"}, tmp_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith("[FAIL] -help=false is not valid for the following reasons:\n"
                                  "  Bag name '-help=false' should start"));
  EXPECT_THAT(run.out, ::testing::HasSubstr("[PASS] miami.good.tar is a valid Quarrow bag\n"
                                            "[FAIL] -- is not valid for the following reasons:\n"));
}

// One run at a time or several at once: the bags before it are reported,
// then the run ends.
TEST_F(QrwValidateTest, ValidatorThatCannotBeMadeEndsTheRun) {
  const std::string gone = tmp_ / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  for (std::vector<std::string> options : {std::vector<std::string>{}, {"--jobs=3"}}) {
    SCOPED_TRACE(options.empty() ? "serial" : options[0]);
    std::vector<std::string> args = options;
    for (const std::string& bag :
         {tmp_ / "miami.good.tar", std::string("miami.relative.tar"), tmp_ / "miami.good_dir"}) {
      args.push_back(bag);
    }
    Outcome run = RunValidate(args, gone, /*removeCwd=*/true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "[PASS] " + (tmp_ / "miami.good.tar") + " is a valid Quarrow bag\n");
    EXPECT_THAT(run.err,
                StartsWith("Error creating validator for miami.relative.tar: Cannot determine "
                           "absolute path from 'miami.relative.tar': "));
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  }
}

// Several bags at once print exactly what one at a time prints, in
// argument order, whatever order the bags finish in.
TEST_F(QrwValidateTest, JobsPrintWhatTheSerialRunPrints) {
  BagFiles big = GoodBagFiles();
  big["data/big.bin"] = std::string(4 << 20, 'x');
  big["manifest-md5.txt"] = testing::Md5ManifestOf(big);
  WriteBagTar(tmp_ / "miami.big.tar", "miami.big", big);
  const std::vector<std::string> paths = {
      "miami.big.tar", "miami.good.tar", "miami.several.tar", "my_archive",  "miami.gone.tar",
      "miami.good_dir", "-x",            "miami.big.tar",     "miami.good.tar"};
  Outcome serial = RunValidate(paths, tmp_.path());
  EXPECT_EQ(serial.status, 1);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--jobs=4"}, {"-jobs", "3"}, {"--jobs=1"}, {"-jobs=64"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), paths.begin(), paths.end());
    Outcome parallel = RunValidate(args, tmp_.path());
    EXPECT_EQ(parallel.out, serial.out) << options[0];
    EXPECT_EQ(parallel.err, serial.err);
    EXPECT_EQ(parallel.status, serial.status);
  }
  EXPECT_THAT(ListDir(tmp_.path()),
              ElementsAre("miami.also_good.b01.of02.tar", "miami.big.tar", "miami.good.tar",
                          "miami.good_dir", "miami.several.tar"));
}

// The arguments the parser took as --strict or --jobs are no paths; every
// other argument still is, even one that looks like those options.
TEST_F(QrwValidateTest, StrictAndJobsArgumentsAreNoPaths) {
  Outcome run = RunValidate({"--strict", "-jobs", "2", "-strict=false", "miami.good.tar",
                             "--strict"},
                            tmp_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith("[PASS] miami.good.tar is a valid Quarrow bag\n"
                                  "[FAIL] --strict is not valid for the following reasons:\n"
                                  "  Bag name '--strict' should start"));
  EXPECT_EQ(run.err, "2 bags: 1 valid, 1 invalid, 0 unreadable\n");

  Outcome alone = RunValidate({"--strict", "--jobs=2"}, tmp_.path());
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err,
            "Please specify one or more bags to validate. Or use qrw_validate -help for help.\n");

  for (const char* refused : {"--jobs=0", "-jobs=-3"}) {
    Outcome bad = RunValidate({refused, "miami.good.tar"}, tmp_.path());
    EXPECT_EQ(bad.status, 1) << refused;
    EXPECT_EQ(bad.out, "");
    EXPECT_THAT(bad.err, StartsWith("The jobs option must be 1 or more, not "));
  }
  Outcome notANumber = RunValidate({"--jobs=many", "miami.good.tar"}, tmp_.path());
  EXPECT_EQ(notANumber.status, 2);
}

TEST_F(QrwValidateTest, StrictChecksWhatBagItRequires) {
  BagFiles files = GoodBagFiles();
  files["manifest-sha256.txt"] = Sha256Hex(files["data/a.txt"]) + " data/a.txt\n";
  WriteBagTar(tmp_ / "miami.partial.tar", "miami.partial", files);
  Outcome plain = RunValidate({"miami.partial.tar"}, tmp_.path());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "[PASS] miami.partial.tar is a valid Quarrow bag\n");
  for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
    Outcome strict = RunValidate({"--strict", jobs, "miami.partial.tar", "miami.good.tar"},
                                 tmp_.path());
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out,
              "[FAIL] miami.partial.tar is not valid for the following reasons:\n"
              "   Payload file data/sub/b.txt is not listed in manifest-sha256.txt.\n"
              "\n"
              "[PASS] miami.good.tar is a valid Quarrow bag\n"
              "\n" + kSpecUrl);
  }
}


}  // namespace
}  // namespace qrw

namespace qrw {
namespace {

// How far the process `pid` has read the file `path`: the position of the
// descriptor it has open on it, or -1 while it has none.
long long ReadPosition(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError).string() != path) continue;
    const std::string info = ReadTextFile("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                          entry.path().filename().string());
    const size_t pos = info.find("pos:");
    if (pos != std::string::npos) return std::stoll(info.substr(pos + 4));
  }
  return -1;
}

// An interrupted run stops, in every phase: as the tar is opened, and with
// thousands of files read. Each signal ends the run with 128 + its number
// and no verdict, and nothing is left beside the tar file.
TEST(QrwValidateInterruptTest, InterruptStopsTheReadInEveryPhase) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  for (int i = 0; i < 20000; ++i) {
    files["many/f" + std::to_string(i) + ".txt"] = std::to_string(i);
  }
  files["manifest-md5.txt"] = testing::Md5ManifestOf(files);
  const std::string tar = tmp / "miami.big.tar";
  WriteBagTar(tar, "miami.big", files);

  struct Phase {
    int signal;
    long long readBefore;  // bytes of the tar read when the signal goes
  };
  for (const Phase& phase : std::vector<Phase>{
           {SIGINT, 0}, {SIGTERM, 0}, {SIGHUP, 0}, {SIGINT, 3 << 20}, {SIGTERM, 3 << 20},
           {SIGHUP, 3 << 20}}) {
    SCOPED_TRACE(::testing::Message() << "signal " << phase.signal << " after "
                                      << phase.readBefore << " bytes");
    const std::string out = tmp / "out";
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
        _exit(127);
      }
      execl(QRW_VALIDATE_BIN, QRW_VALIDATE_BIN, tar.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool ready = false;
    for (int i = 0; i < 2000 && !ready; ++i) {  // up to 10 s
      ready = ReadPosition(pid, tar) >= phase.readBefore;
      if (!ready) {
        usleep(5000);
      }
    }
    EXPECT_TRUE(ready);
    ASSERT_EQ(kill(pid, phase.signal), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + phase.signal);
    EXPECT_EQ(ReadTextFile(out), "");
    EXPECT_THAT(ListDir(tmp.path()), ElementsAre("miami.big.tar", "out"));
  }
}

// A FIFO as the tar file fails like any file that is no tar file, at once:
// nothing waits for a writer.
TEST_F(QrwValidateTest, FifoAsTarFileFailsWithoutBlocking) {
  ASSERT_EQ(mkfifo((tmp_ / "miami.fifo.tar").c_str(), 0600), 0);
  Outcome run = RunValidate({"miami.fifo.tar"}, tmp_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "[FAIL] miami.fifo.tar is not valid for the following reasons:\n"
                     "  Could not open file " + (tmp_ / "miami.fifo.tar") +
                         " for untarring: open " + (tmp_ / "miami.fifo.tar") +
                         ": not a regular file (a FIFO)\n"
                         "\n" + kSpecUrl);
}

// Interrupting several bags at once stops them all; bags not yet started
// never start. Two workers for four bags: the last two have not begun when
// the signal comes (the first tar has just been opened), so no run can
// finish first.
TEST(QrwValidateInterruptTest, InterruptStopsEveryBagBeingChecked) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  for (int i = 0; i < 500; ++i) {
    files["data/many/f" + std::to_string(i)] = "small payload file " + std::to_string(i);
  }
  files["manifest-md5.txt"] = testing::Md5ManifestOf(files);
  std::vector<std::string> tars;
  for (int b = 0; b < 4; ++b) {
    const std::string name = "miami.many" + std::to_string(b);
    WriteBagTar(tmp / (name + ".tar"), name, files);
    tars.push_back(tmp / (name + ".tar"));
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
      _exit(127);
    }
    execl(QRW_VALIDATE_BIN, QRW_VALIDATE_BIN, "--jobs=2", tars[0].c_str(), tars[1].c_str(),
          tars[2].c_str(), tars[3].c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool reading = false;
  for (int i = 0; i < 10000 && !reading; ++i) {  // up to 10 s
    for (const std::string& tar : tars) {
      reading = reading || ReadPosition(pid, tar) >= 0;
    }
    if (!reading) {
      usleep(1000);
    }
  }
  EXPECT_TRUE(reading);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 128 + SIGTERM);
  EXPECT_THAT(ListDir(tmp.path()), ElementsAre("miami.many0.tar", "miami.many1.tar",
                                               "miami.many2.tar", "miami.many3.tar"));
}

}  // namespace
}  // namespace qrw

namespace qrw {
namespace {

// On a terminal, a bag that takes more than a second shows a progress line
// on standard error, erased before the verdict.
TEST(QrwValidateProgressTest, SlowBagShowsAProgressLineOnATerminal) {
  TempDir tmp;
  BagFiles files = GoodBagFiles();
  files["data/big.bin"] = std::string(256 << 20, 'p');
  files["manifest-md5.txt"] = testing::Md5ManifestOf(files);
  WriteBagTar(tmp / "miami.slow.tar", "miami.slow", files);

  testing::PseudoTerminal tty;
  const std::string outPath = tmp / "out";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(tty.slave(), 2) < 0 ||
        chdir(tmp.path().c_str()) != 0 || unsetenv("QRW_NO_PROGRESS") != 0) {
      _exit(127);
    }
    execl(QRW_VALIDATE_BIN, QRW_VALIDATE_BIN, "miami.slow.tar", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  tty.CloseSlave();
  // The run is held still as soon as it reads the tar, for longer than the
  // line's delay, so that the bag is slow whatever the machine's speed.
  const std::string tar = tmp / "miami.slow.tar";
  bool reading = false;
  for (int i = 0; i < 20000 && !reading; ++i) {  // up to 10 s
    reading = ReadPosition(pid, tar) >= 0;
    if (!reading) {
      usleep(500);
    }
  }
  ASSERT_TRUE(reading);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  usleep(1500000);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  std::string shown = tty.ReadUntil("", std::chrono::milliseconds(500));

  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(ReadTextFile(outPath), "[PASS] miami.slow.tar is a valid Quarrow bag\n");
  EXPECT_THAT(shown, StartsWith("\rmiami.slow.tar  "));
  EXPECT_THAT(shown, ::testing::MatchesRegex(
                         R"(.*miami\.slow\.tar  [0-9.]+ (B|KiB|MiB) / 256\.0 MiB  [0-9]+%.*)"));
  EXPECT_THAT(shown, ::testing::EndsWith("\r\033[K"));
}

// --json: one object per path in path order and a summary, all of the
// schema, holding the verdicts and reasons that the fixed text of the same
// run prints; nothing else on standard output. Several bags at once give
// the same lines.
class QrwValidateJsonTest : public QrwValidateTest {
 protected:
  void SetUp() override {
    QrwValidateTest::SetUp();
    // A tar whose listed file is a hard link (a hint) beside a symbolic
    // link that unpacking skips (a warning).
    BagFiles files = GoodBagFiles();
    files["data/copy.txt"] = files["data/a.txt"];
    files["manifest-md5.txt"] = testing::Md5ManifestOf(files);
    std::vector<tar::testing::TestEntry> entries;
    for (tar::testing::TestEntry& entry : testing::BagEntries("miami.linked", files)) {
      if (entry.name.ends_with("copy.txt")) {
        entry = tar::testing::TestEntry(entry.name, '1', "", "miami.linked/data/a.txt");
      }
      entries.push_back(entry);
    }
    entries.emplace_back("miami.linked/data/elsewhere", '2', "", "/etc/passwd");
    testing::WriteTar(tmp_ / "miami.linked.tar", entries);
  }

  // The fixed text's verdicts: for each path, "" for a pass, else the reason
  // as printed (its lines, the first without its indent).
  static std::vector<std::pair<std::string, std::string>> TextVerdicts(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> verdicts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const std::string failed = " is not valid for the following reasons:";
      const std::string unread = " could not be read: ";
      if (line.starts_with("[PASS] ")) {
        verdicts.push_back({line.substr(7, line.size() - 7 - 23), ""});
      } else if (line.starts_with("[FAIL] ") && line.ends_with(failed)) {
        verdicts.push_back({line.substr(7, line.size() - 7 - failed.size()), ""});
      } else if (const size_t at = line.find(unread);
                 line.starts_with("[FAIL] ") && at != std::string::npos) {
        verdicts.push_back({line.substr(7, at - 7), line.substr(at + unread.size())});
      } else if (!verdicts.empty() && line != apps::kProfileReferenceLine &&
                 line != apps::kBagSpecUrl) {
        std::string& reason = verdicts.back().second;
        reason += (reason.empty() ? line.substr(2) : "\n" + line);
      }
    }
    // A report's final line feed shows as an empty line after it.
    for (auto& [path, reason] : verdicts) {
      while (reason.ends_with('\n')) reason.pop_back();
    }
    return verdicts;
  }
};

TEST_F(QrwValidateJsonTest, JsonHoldsTheVerdictsOfTheFixedText) {
  const std::vector<std::string> paths = {"miami.good.tar", "miami.several.tar", "my_archive",
                                          "miami.gone.tar", "./miami.good_dir/", "miami.linked.tar"};
  const Outcome text = RunValidate(paths, tmp_.path());
  std::vector<std::pair<std::string, std::string>> expected = TextVerdicts(text.out);
  ASSERT_EQ(expected.size(), paths.size()) << text.out;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--json"}, {"-json", "--jobs=4"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), paths.begin(), paths.end());
    const Outcome run = RunValidate(args, tmp_.path());
    EXPECT_EQ(run.status, text.status);
    EXPECT_EQ(run.err, text.err);
    EXPECT_THAT(testing::SchemaProblems("qrw_validate", run.out), ::testing::IsEmpty()) << run.out;
    const std::vector<nlohmann::json> lines = testing::JsonLines(run.out);
    ASSERT_EQ(lines.size(), paths.size() + 1);
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      const nlohmann::json& bag = lines[i];
      EXPECT_EQ(bag["path"], expected[i].first);
      std::string reasons;
      for (const std::string reason : bag["reasons"]) {
        reasons += (reasons.empty() ? "" : "\n") + reason;
      }
      EXPECT_EQ(reasons, expected[i].second);
      EXPECT_EQ(bag["status"], expected[i].second.empty() ? "ok" : "failed");
    }
    const char* verdicts[] = {"valid", "invalid", "invalid", "unreadable", "valid", "invalid"};
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(lines[i]["verdict"], verdicts[i]) << paths[i];
    }
    EXPECT_EQ(lines[0]["bag"], "miami.good");
    EXPECT_EQ(lines[3]["error"]["kind"], "unreadable");
    EXPECT_EQ(lines[2]["error"]["message"], expected[2].second);
    EXPECT_EQ(lines[5]["hints"],
              nlohmann::json::array({"data/copy.txt is stored in the tar as a hard link, which "
                                     "the repository does not unpack; make the tar with "
                                     "--hard-dereference"}));
    // One warning per entry that unpacking skips: the hard link, the symbolic link.
    ASSERT_EQ(lines[5]["warnings"].size(), 2u);
    EXPECT_THAT(lines[5]["warnings"][0].get<std::string>(), ::testing::HasSubstr("copy.txt"));
    EXPECT_THAT(lines[5]["warnings"][1].get<std::string>(), ::testing::HasSubstr("elsewhere"));
    EXPECT_THAT(run.out, ::testing::EndsWith(
                             "\n" R"({"type":"summary","schema":1,"valid":2,"invalid":3,)"
                             R"("unreadable":1,"ok":2,"failed":4,"skipped":0,"unproven":0})" "\n"));
  }
}

// The exit statuses are those of the fixed text: 0, 1, 3; a command line
// that cannot be parsed (2) writes no JSON, and a path that cannot be taken
// in ends the run with a summary that says why.
TEST_F(QrwValidateJsonTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {{{"--json", "miami.good.tar"}, 0},
                                   {{"--json", "miami.good.tar", "my_archive"}, 1},
                                   {{"--json", "miami.gone.tar", "miami.good_dir"}, 3}};
  for (const Case& c : cases) {
    const Outcome run = RunValidate(c.args, tmp_.path());
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_THAT(testing::SchemaProblems("qrw_validate", run.out), ::testing::IsEmpty());
  }
  const Outcome refused = RunValidate({"--json", "--jobs=x", "miami.good.tar"}, tmp_.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");

  const std::string gone = tmp_ / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  const Outcome notMade =
      RunValidate({"--json", tmp_ / "miami.good.tar", "miami.relative.tar"}, gone, true);
  EXPECT_EQ(notMade.status, 1);
  EXPECT_THAT(testing::SchemaProblems("qrw_validate", notMade.out), ::testing::IsEmpty());
  const std::vector<nlohmann::json> lines = testing::JsonLines(notMade.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1]["error"]["message"].get<std::string>(),
              StartsWith("Error creating validator for miami.relative.tar: "));
  EXPECT_THAT(notMade.err, StartsWith("Error creating validator for miami.relative.tar: "));
}

// A path that is not UTF-8 is carried in base64 beside its readable form,
// in the path and in the reason that names it.
TEST_F(QrwValidateJsonTest, PathsOfAnyBytes) {
  const std::string latin1 = "miami.caf\xE9.tar";
  WriteBagTar(tmp_ / latin1, "miami.caf\xE9", GoodBagFiles());
  const Outcome run = RunValidate({"--json", latin1, "miami.n\xF6ne.tar"}, tmp_.path());
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(testing::SchemaProblems("qrw_validate", run.out), ::testing::IsEmpty()) << run.out;
  const std::vector<nlohmann::json> lines = testing::JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["path"], "miami.caf\uFFFD.tar");
  EXPECT_EQ(lines[0]["path_b64"], "bWlhbWkuY2Fm6S50YXI=");
  EXPECT_EQ(lines[0]["verdict"], "valid");
  EXPECT_EQ(lines[1]["path_b64"], "bWlhbWkubvZuZS50YXI=");
  EXPECT_EQ(lines[1]["reasons_b64"].size(), lines[1]["reasons"].size());
  EXPECT_TRUE(lines[1]["reasons_b64"][0].is_string());
  EXPECT_TRUE(lines[1]["error"].contains("message_b64"));
}

// A bag as bagit.py makes it by default (SHA-256 and SHA-512 manifests, no
// quarrow-info.txt) fails as before, and standard error says what to do.
// A compressed tar gets the same line whatever its name; a path that does
// not exist could not be read, which is no verdict on a bag.
TEST_F(QrwValidateTest, HintsSayWhatToDo) {
  BagFiles python = GoodBagFiles();
  python.erase("manifest-md5.txt");
  python.erase("quarrow-info.txt");
  python["manifest-sha256.txt"] = Sha256Hex(python["data/a.txt"]) + " data/a.txt\n";
  python["manifest-sha512.txt"] = "0 data/a.txt\n";
  WriteBagTar(tmp_ / "miami.python.tar", "miami.python", python);
  Outcome run = RunValidate({"miami.python.tar"}, tmp_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, StartsWith("[FAIL] miami.python.tar is not valid for the following "
                                  "reasons:\n"));
  EXPECT_EQ(run.err,
            "Hint: the repository needs an MD5 manifest, manifest-md5.txt, and this bag has only "
            "manifest-sha256.txt, manifest-sha512.txt. bagit.py makes one with --md5 (bagit.py "
            "--md5 --sha256 FOLDER keeps a SHA-256 manifest beside it).\n"
            "Hint: the repository needs the tag file quarrow-info.txt beside bagit.txt, holding "
            "an \"Access: \" line with one of consortia, institution or restricted, and a "
            "\"Title: \" line with the bag's title unless bag-info.txt has one (list the file in "
            "the tag manifests too, if the bag has any).\n");

  const std::string tar = ReadTextFile(tmp_ / "miami.good.tar");
  std::string gzipped = "\x1f\x8b";
  gzipped += tar;
  for (const char* name : {"miami.gz.tar", "miami.gz.tar.gz", "miami.gz.tgz"}) {
    testing::WriteTextFile(tmp_ / name, gzipped);
    run = RunValidate({name}, tmp_.path());
    EXPECT_THAT(run.out, StartsWith(std::string("[FAIL] ") + name + " is not valid for the "
                                    "following reasons:\n  " + name + " is compressed (gzip); "
                                    "qrw_validate reads uncompressed tar files\n"));
    EXPECT_EQ(run.status, 1) << name;
  }

  run = RunValidate({"miami.nowhere.tar", "miami.nowhere"}, tmp_.path());
  EXPECT_EQ(run.out, "[FAIL] miami.nowhere.tar could not be read: open " +
                         (tmp_ / "miami.nowhere.tar") + ": No such file or directory\n"
                         "[FAIL] miami.nowhere could not be read: open " +
                         (tmp_ / "miami.nowhere") + ": No such file or directory\n\n" + kSpecUrl);
  EXPECT_EQ(run.status, 3);
}

}  // namespace
}  // namespace qrw
