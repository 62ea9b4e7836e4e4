// What the storage programs do when the command line says something other
// than what was meant, and what they tell the user about local files: an
// option after a name is refused before any work, a replaced file is named,
// a download that cannot fit is refused before it starts, and an archived
// object says it must be restored first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/filepath.h"
#include "platform/strformat.h"
#include "testing/background_process.h"
#include "testing/fault_server.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

class IntentTest : public StorageProgramTest {};

// "qrw_download x.tar --no-delete" once downloaded x.tar, deleted it and then
// failed on a key "--no-delete"; "qrw_upload bag.tar --validate" sent the
// bag unchecked. Now nothing is done at all, and the object stays.
TEST_F(IntentTest, OptionAfterANameDoesNothing) {
  PutObject(restoration_, "x.tar", "restored bag");
  WriteFile("bag.tar", "not a bag");
  struct Case {
    const char* binary;
    std::vector<std::string> args;
  };
  for (const Case& c : std::vector<Case>{
           {kDownloadBinary, {"x.tar", "--no-delete"}},
           {kDownloadBinary, {"--checksum=md5", "x.tar", "-no-delete=true"}},
           {kDownloadBinary, {"x.tar", "--checksum", "md5"}},
           {kDownloadBinary, {"x.tar", "--help"}},
           {kUploadBinary, {"bag.tar", "--validate"}},
           {kDeleteBinary, {"x.tar", "--config=" + config_path_}},
       }) {
    SCOPED_TRACE(filepath::Base(c.binary) + " " + c.args.back());
    ProgramOutput run = Run(c.binary, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(" stands after a name, where it would be taken as a name; "
                                   "nothing was done.\nOptions go before the names; to give a "
                                   "name that begins with a dash, put -- before the names.\n\n" +
                                   filepath::Base(c.binary) + " ["));
    EXPECT_EQ(GetObject(restoration_, "x.tar"), "restored bag");
    EXPECT_EQ(ReadFile(download_dir_ + "/x.tar"), "<missing>");
    EXPECT_THAT(ListNames(receiving_), IsEmpty());
  }
  // After "--" the names are names, dashes and all.
  ProgramOutput run = Run(kDownloadBinary, {"--no-delete", "--", "x.tar", "--no-delete"});
  EXPECT_THAT(run.out, HasSubstr("[OK]    Downloaded x.tar. \n[ERROR] Failed to download "
                                 "--no-delete: Key '--no-delete' not found"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(GetObject(restoration_, "x.tar"), "restored bag");
}

// A folder named to qrw_upload is skipped, so the run did not do what it
// was asked: status 1, and a line that says how to make the tar.
TEST_F(IntentTest, FolderGivenToUploadFailsTheRunAndSaysHowToTarIt) {
  ASSERT_EQ(::mkdir((home_ + "/bags").c_str(), 0755), 0);
  WriteFile("bags/miami.letters_1921/bagit.txt", "BagIt-Version: 1.0\n");
  ProgramOutput run = Run(kUploadBinary, {"bags/miami.letters_1921/"});
  EXPECT_EQ(run.out, UsingDefault() + "Uploading 1 files to s3 bucket " + receiving_ +
                         "\nFinished uploading. 0 succeeded, 0 failed.\n");
  EXPECT_EQ(run.err, "[INFO]  Skipping bags/miami.letters_1921/ because it's a directory.\n"
                     "        Only tar files are sent. To send the bag folder "
                     "bags/miami.letters_1921/, make its tar first: tar -cf "
                     "miami.letters_1921.tar -C bags miami.letters_1921\n");
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(::mkdir((home_ + "/my bags").c_str(), 0755), 0);
  run = Run(kUploadBinary, {home_ + "/my bags"});
  EXPECT_THAT(run.err, HasSubstr("tar -cf 'my bags.tar' -C " + home_ + " 'my bags'\n"));
  EXPECT_EQ(run.status, 1);
}

// A download that replaces a local file of other bytes names it with its old
// size; one that held the same bytes already gets no line.
TEST_F(IntentTest, ReplacedLocalFileIsNamed) {
  PutObject(restoration_, "a.tar", "the restored bytes");
  const std::string local = WriteFile("downloads/a.tar", "older bytes");
  ProgramOutput run = Run(kDownloadBinary, {"--no-delete", "a.tar"});
  EXPECT_EQ(run.err, "Replaced " + local + ", which held 11 bytes (11 B) before.\n");
  EXPECT_EQ(ReadFile(local), "the restored bytes");
  run = Run(kDownloadBinary, {"--no-delete", "a.tar"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  WriteFile("downloads/a.tar", "the restored byteS");  // same size, other bytes
  run = Run(kDownloadBinary, {"a.tar"});
  EXPECT_EQ(run.err, "Replaced " + local + ", which held 18 bytes (18 B) before.\n");
  EXPECT_THAT(ListNames(restoration_), IsEmpty());
}

// A download directory on a small file system (a tmpfs of 1 MiB in a mount
// namespace of the program's own): an object of 2 MiB is refused before a
// byte is fetched, with both figures, and stays in the bucket.
TEST_F(IntentTest, DownloadThatCannotFitIsRefusedBeforeItStarts) {
  const std::string unshare = qrw::testing::FindProgram("unshare");
  if (unshare.empty() ||
      RunProgram(unshare, {unshare, "-rm", "/bin/true"}, env_).status != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (unshare -rm)";
  }
  PutObject(restoration_, "big.tar", std::string(2 << 20, 'b'));
  PutObject(restoration_, "small.tar", "small");
  ASSERT_EQ(::mkdir(download_dir_.c_str(), 0755), 0);
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs \"$1\" && shift && exec \"$@\"";
  ProgramOutput run = RunProgram(unshare,
                                 {unshare, "-rm", "/bin/sh", "-c", script, "sh", download_dir_,
                                  kDownloadBinary, "big.tar", "small.tar"},
                                 env_, home_);
  EXPECT_THAT(run.out, HasSubstr("[ERROR] Failed to download big.tar: not enough room in " +
                                 download_dir_ + ": big.tar still needs 2097152 bytes (2.0 MiB), "
                                 "and only "));
  EXPECT_THAT(run.out, HasSubstr(" are free. Nothing was fetched; make room and run the download "
                                 "again.\n[OK]    Downloaded small.tar."));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(ListNames(restoration_), ElementsAre("big.tar"));
}

// A file system with no room left for a file (a tmpfs of one inode): the
// check of free bytes passes, the fetch fails with ENOSPC, and the line
// says the disk is full, how much is still needed and that nothing is kept.
TEST_F(IntentTest, FullDiskSaysWhatIsNeededAndWhatIsKept) {
  const std::string unshare = qrw::testing::FindProgram("unshare");
  if (unshare.empty() ||
      RunProgram(unshare, {unshare, "-rm", "/bin/true"}, env_).status != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (unshare -rm)";
  }
  PutObject(restoration_, "small.tar", "small");
  ASSERT_EQ(::mkdir(download_dir_.c_str(), 0755), 0);
  const std::string script =
      "mount -t tmpfs -o size=1m,nr_inodes=1 tmpfs \"$1\" && shift && exec \"$@\"";
  ProgramOutput run = RunProgram(unshare,
                                 {unshare, "-rm", "/bin/sh", "-c", script, "sh", download_dir_,
                                  kDownloadBinary, "small.tar"},
                                 env_, home_);
  EXPECT_THAT(run.out, HasSubstr("[ERROR] Failed to download small.tar: "));
  EXPECT_THAT(run.out, HasSubstr("No space left on device"));
  EXPECT_THAT(run.err, StartsWith("The disk of " + download_dir_ + " is full: small.tar still "
                                  "needs 5 bytes (5 B), and "));
  EXPECT_THAT(run.err, ::testing::EndsWith(" are free. Nothing of it was kept.\n"));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(ListNames(restoration_), ElementsAre("small.tar"));
}

// An object in an archive storage class cannot be fetched until it is
// restored; the service says InvalidObjectState, and the hint says what to do.
TEST_F(IntentTest, ArchivedObjectMustBeRestoredFirst) {
  const std::string bucket = restoration_;
  FaultServer fault([&](const FaultRequest& r) {
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"cold.tar", 5, Md5("brrrr")}})};
    }
    return FaultReply{403, {{"Content-Type", "application/xml"}},
                      ErrorXml("InvalidObjectState",
                               "The operation is not valid for the object's storage class")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  ProgramOutput run = Run(kDownloadBinary, {"cold.tar"});
  EXPECT_THAT(run.out, HasSubstr("[ERROR] Failed to download cold.tar: "));
  EXPECT_THAT(run.out, HasSubstr("403 InvalidObjectState"));
  EXPECT_EQ(run.err, "Hint: the object is stored in an archive class (GLACIER or DEEP_ARCHIVE) "
                     "and must be restored first: ask for its restoration (for example: aws "
                     "s3api restore-object), and download it once the restoration is done.\n");
  EXPECT_EQ(run.status, 1);
}

// A HEAD that the service refuses for another region names that region,
// which only its header tells.
TEST_F(IntentTest, DeleteNamesTheRegionARefusedHeadPointsTo) {
  for (int status : {301, 400}) {
    FaultServer fault([&](const FaultRequest&) {
      return FaultReply{status, {{"x-amz-bucket-region", "eu-west-2"}}, ""};
    });
    env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
    ProgramOutput run = Run(kDeleteBinary, {"a.tar"});
    EXPECT_THAT(run.out, StartsWith(UsingDefault() + "[ERROR] File could not be deleted from S3 "
                                    "restoration bucket: "));
    EXPECT_THAT(run.out, HasSubstr(" (the bucket is in region eu-west-2)\n"));
    EXPECT_EQ(fault.requests(), 2) << "one repeat, signed for eu-west-2";
    EXPECT_EQ(run.status, 1);
  }
}

}  // namespace
}  // namespace qrw::apps::testing

namespace qrw::apps::testing {
namespace {

// The file's mistakes come on standard error before what they cause: a
// mistyped name before the missing setting it leaves, a byte-order mark not
// at all.
TEST_F(IntentTest, ConfigMistakesAreWarnedAboutFirst) {
  WriteConfig(config_path_, receiving_, restoration_, "~/downloads");
  const std::string good = ReadFile(config_path_);
  std::string typo = good;
  typo.replace(typo.find("RestorationBucket"), 17, "RestoreBucket");
  WriteFile(config_path_, typo);
  ProgramOutput run = Run(kDeleteBinary, {"a.tar"});
  EXPECT_EQ(run.out, UsingDefault() + "[FATAL] Config file setting RestorationBucket is missing.\n");
  EXPECT_THAT(run.err, HasSubstr(" of the config file names RestoreBucket, which is no setting. "
                                 "Did you mean RestorationBucket?\n"));
  EXPECT_EQ(run.status, 1);

  WriteFile(config_path_, "\xEF\xBB\xBF" + good);
  run = Run(kListBinary, {});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace qrw::apps::testing
