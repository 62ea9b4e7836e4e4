/*
 * Tests reading, cleaning, validating and warning about the partner configuration, mostly by
 * writing configuration text to a real file and loading it through LoadPartnerConfig. The fixture
 * gives each test its own temporary directory, which also serves as HOME, so "~/" expands to a
 * path the test knows. The credential variables start out unset, so a test sees only the
 * credentials it puts in the file or sets itself. Messages are mostly compared as whole strings,
 * so rewording one in the parser means changing it here as well. The tests that refuse or warn
 * about lines also check that secret values stay out of the text.
 */
#include "core/partner/partnerconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qrw {
namespace {

// A temporary directory used as HOME, with the credential variables cleared;
// everything is put back afterwards.
class PartnerConfigTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so the variables are cleared again before
  // every test body. Without the Unset calls, credentials in the developer's own environment would
  // fill settings that the Validate tests expect to be missing.
  void SetUp() override {
    env_.emplace(std::vector<std::pair<std::string, std::string>>{{"HOME", dir_}});
    env_->Unset("AWS_ACCESS_KEY_ID");
    env_->Unset("AWS_SECRET_ACCESS_KEY");
    env_->Unset("AWS_SESSION_TOKEN");
  }
  // Runs even when an ASSERT has ended the test body early, and before tmp_ is destroyed, so HOME
  // is put back while the temporary directory still exists.
  void TearDown() override { env_.reset(); }

  // Uses the same file name each time, so a second call within a test replaces the earlier text.
  // The stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete when the path is returned. Binary mode keeps "\r\n" and byte-order marks exactly
  // as given.
  std::string Write(const std::string& text) {
    std::string path = filepath::Join(dir_, "partner.conf");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The returned config holds its own strings, so a test may call Load again and still use the
  // earlier result.
  Result<PartnerConfig> Load(const std::string& text) { return LoadPartnerConfig(Write(text)); }

  qrw::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in the order of
  // declaration.
  std::string dir_ = tmp_.path();

 private:
  std::optional<qrw::testing::ScopedEnv> env_;  // put back at TearDown
};

TEST_F(PartnerConfigTest, ReadsSettingsQuotesCaseAndComments) {
  // The last line has no line feed and must be read all the same. CRLF and LF endings are mixed to
  // show that the carriage return does not end up in a value.
  Result<PartnerConfig> c = Load(
      "# comment\r\n"
      "\n"
      "  awsaccesskeyid = AKID  \r\n"
      "AWSSECRETACCESSKEY = a b c\n"
      "ReceivingBucket = 'recv'\n"
      "RestorationBucket = \"rest'\n"
      "DownloadDir = ~/bags\n"
      "Foo = bar=baz # not a comment\n"
      "ReceivingBucket = \" spaced \"");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->AwsAccessKeyId, "AKID");
  EXPECT_EQ(c->AwsSecretAccessKey, "a b c");
  // ReceivingBucket is given twice and the later line wins, replacing 'recv'. The quotes protect
  // the blanks inside them, because trimming happens before the quotes come off.
  EXPECT_EQ(c->ReceivingBucket, " spaced ");
  // The opening and closing quotes differ, so both stay as part of the value.
  EXPECT_EQ(c->RestorationBucket, "\"rest'");
  // The "~/" is already expanded by loading; Validate has not been called.
  EXPECT_EQ(c->DownloadDir, dir_ + "/bags");
  // The line is split at its first "=", and "#" counts as a comment only at the start of a line,
  // so the rest belongs to the value. All five settings are filled, so no "is missing" text
  // follows.
  EXPECT_EQ(c->Warnings(), std::vector<std::string>{"Invalid setting: Foo = bar=baz # not a comment"});
}

TEST_F(PartnerConfigTest, CleanStringAndTilde) {
  EXPECT_EQ(CleanString("  'abc'  "), "abc");
  EXPECT_EQ(CleanString("\"abc\""), "abc");
  EXPECT_EQ(CleanString("'abc\""), "'abc\"");
  // Only the outer pair is removed: ''x'' becomes 'x', not x.
  EXPECT_EQ(CleanString("''x''"), "'x'");
  // A lone quote cannot be both the opening and the closing one, so it is kept.
  EXPECT_EQ(CleanString("'"), "'");
  EXPECT_EQ(ExpandTilde("/no/tilde").value(), "/no/tilde");
  // The first "~/" is replaced wherever it stands in the path, and the second one stays. The home
  // directory goes in as it is, so its leading slash follows the one after "/data".
  EXPECT_EQ(ExpandTilde("/data/~/x/~/y").value(), "/data/" + dir_ + "/x/~/y");
  // Neither this path nor the bare "~" below contains "~/", so both come back unchanged, without
  // an error.
  EXPECT_EQ(ExpandTilde("~user/x").value(), "~user/x");
  EXPECT_EQ(ExpandTilde("~").value(), "~");
}

TEST_F(PartnerConfigTest, LineErrorsCountEveryLine) {
  // The comment and the blank line count too, which makes the bad line number 3, as an editor
  // would show it. The valid line after it does not save the load.
  Result<PartnerConfig> c = Load("# one\n\nReceivingBucket\nDownloadDir=x\n");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "Line 3 is not valid. It should contain a #comment or name=value setting.\n"
            "Actual line: ReceivingBucket");
  Result<PartnerConfig> missing = LoadPartnerConfig(dir_ + "/nope.conf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Cannot open config file: open " + dir_ + "/nope.conf: No such file or directory");
}

// A refused line never shows a secret, whatever the form of its name, and
// neither does the line after one that names a secret (a wrapped secret).
TEST_F(PartnerConfigTest, RefusedLinesNeverShowASecret) {
  // The check at the end of the loop searches for the part after the slash, which also occurs in
  // the first wrapped case.
  const std::string secret = "wJiejBTlvKCXP/J8GAMUQ";
  // line is the number of the refused line, and shown is the text expected after "Actual line: ".
  struct Case {
    std::string file;
    int line;
    std::string shown;
  };
  // A recognised name is shown as written, but without a byte-order mark before it or a colon
  // after it. In the wrapped cases the first line is a valid setting and the refused line is the
  // one after it. With a blank line in between, as in the ReceivingBucket case, the refused line
  // is shown again, since the hiding reaches only the next line.
  const std::vector<Case> cases = {
      {"awsSecretAccessKey " + secret, 1, "awsSecretAccessKey [secret not shown]"},
      {"\"AwsSecretAccessKey\" " + secret, 1, "\"AwsSecretAccessKey\" [secret not shown]"},
      {"'AwsSecretAccessKey' " + secret, 1, "'AwsSecretAccessKey' [secret not shown]"},
      {"AWS_SECRET_ACCESS_KEY " + secret, 1, "AWS_SECRET_ACCESS_KEY [secret not shown]"},
      {"\xEF\xBB\xBF" "AwsSecretAccessKey " + secret, 1, "AwsSecretAccessKey [secret not shown]"},
      {"Aws-Secret-Access-Key: " + secret, 1, "Aws-Secret-Access-Key [secret not shown]"},
      {"AwsSecretAccessKey:" + secret, 1, "AwsSecretAccessKey [secret not shown]"},
      // A name that runs into the secret is not shown either.
      {"AwsSecretAccessKey" + secret, 1, "[secret not shown]"},
      {"MySecretThing " + secret, 1, "[secret not shown]"},
      // The second line of a secret wrapped onto two lines.
      {"AwsSecretAccessKey = wJalrXUtnFEMI\nK7MDENG/bPxRfiCY", 2, "[secret not shown]"},
      {"AwsAccessKeyId = AKID\nAWS_SECRET_ACCESS_KEY=wJal\nrXUtnFEMI", 3, "[secret not shown]"},
      // Other refused lines are shown as they are.
      {"AwsSecretAccessKey = x\n\nReceivingBucket", 3, "ReceivingBucket"},
      {"AwsAccessKeyId AKIDEXAMPLE", 1, "AwsAccessKeyId AKIDEXAMPLE"},
  };
  for (const Case& c : cases) {
    Result<PartnerConfig> config = Load(c.file + "\n");
    ASSERT_FALSE(config.ok()) << c.file;
    EXPECT_EQ(config.error().message(),
              Sprintf("Line %d is not valid. It should contain a #comment or name=value setting.\n"
                      "Actual line: %s",
                      c.line, c.shown))
        << c.file;
    // Guards against the secret by itself, so it still holds if the expected texts above are
    // edited to match a changed message.
    EXPECT_EQ(config.error().message().find("K7MDENG"), std::string::npos) << c.file;
  }
}

TEST_F(PartnerConfigTest, WarningsForEmptySettingsInFieldOrder) {
  Result<PartnerConfig> c = Load("ReceivingBucket = r\nBad = 1\n");
  ASSERT_TRUE(c.ok());
  std::vector<std::string> w = c->Warnings();
  // One recorded warning plus four empty settings; ReceivingBucket is set and adds nothing.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], "Invalid setting: Bad = 1");
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the wording free.
  EXPECT_EQ(w[1].rfind("AwsAccessKeyId is missing.", 0), 0u);
  EXPECT_EQ(w[2].rfind("AwsSecretAccessKey is missing.", 0), 0u);
  EXPECT_EQ(w[3],
            "RestorationBucket is missing. This setting is required for downloading restored "
            "files from S3.");
  EXPECT_EQ(w[4].rfind("DownloadDir is missing.", 0), 0u);
}

TEST_F(PartnerConfigTest, ValidateOrderAndEnvironment) {
  // An empty file loads without error; missing settings are left for Validate. The same object is
  // then validated three times, and each variable set in between lets it get as far as the next
  // missing setting.
  Result<PartnerConfig> c = Load("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Validate().message(),
            "AWS_ACCESS_KEY_ID is missing. This should be set in the config file as "
            "AwsAccessKeyId or in the environment as AWS_ACCESS_KEY_ID.");
  setenv("AWS_ACCESS_KEY_ID", "env-id", 1);
  EXPECT_EQ(c->Validate().message(),
            "AWS_SECRET_ACCESS_KEY is missing. This should be set in the config file as "
            "AwsSecretAccessKey or in the environment as AWS_SECRET_ACCESS_KEY.");
  setenv("AWS_SECRET_ACCESS_KEY", " env secret ", 1);
  setenv("AWS_SESSION_TOKEN", "env-token", 1);
  EXPECT_EQ(c->Validate().message(), "Config file setting ReceivingBucket is missing.");
  EXPECT_EQ(c->AwsAccessKeyId, "env-id");
  EXPECT_EQ(c->AwsSecretAccessKey, " env secret ");  // taken as it is
  EXPECT_EQ(c->AwsSessionToken, "env-token");  // with the pair it belongs to

  // The secret still comes from the environment, which is why Validate gets past the credentials.
  // The pair is then mixed, file-id with the environment's secret, and a session token belongs
  // only to the pair it was issued with.
  Result<PartnerConfig> file_wins = Load("AwsAccessKeyId = file-id\nReceivingBucket = r\n");
  ASSERT_TRUE(file_wins.ok());
  EXPECT_EQ(file_wins->Validate().message(), "Config file setting RestorationBucket is missing.");
  EXPECT_EQ(file_wins->AwsAccessKeyId, "file-id");
  EXPECT_EQ(file_wins->AwsSessionToken, "");  // not with a key of the file

  // Both credentials come from the variables set above, so DownloadDir, the last setting checked,
  // is the one reported.
  Result<PartnerConfig> no_dir = Load("ReceivingBucket = r\nRestorationBucket = s\n");
  EXPECT_EQ(no_dir->Validate().message(), "Config file setting DownloadDir is missing.");
}

TEST_F(PartnerConfigTest, ValidateCreatesDownloadDirWithParents) {
  Result<PartnerConfig> c = Load(
      "ReceivingBucket = r\nRestorationBucket = s\nDownloadDir = ~/a/b/c\n"
      "AwsAccessKeyId=k\nAwsSecretAccessKey=s\n");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->Validate().ok());
  Result<fs::FileInfo> info = fs::Stat(dir_ + "/a/b/c");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_dir());

  // A regular file stands where a parent directory is needed. The error names that component, not
  // the full DownloadDir, because creation fails there.
  std::ofstream(dir_ + "/file") << "x";
  c->DownloadDir = dir_ + "/file/sub";
  EXPECT_EQ(c->Validate().message(), "Cannot created DownloadDir '" + dir_ +
                                         "/file/sub': mkdir " + dir_ + "/file: Not a directory");
}

TEST_F(PartnerConfigTest, FileExistsIsFalseOnlyForMissingPaths) {
  EXPECT_TRUE(FileExists(dir_));
  EXPECT_FALSE(FileExists(dir_ + "/missing"));
  if (geteuid() != 0) {  // root reads through any permission
    // With mode 0 the directory cannot be searched, so looking up "x" fails with a permission
    // error, not with "No such file or directory". Only the latter makes FileExists return false.
    ASSERT_EQ(mkdir((dir_ + "/locked").c_str(), 0), 0);
    EXPECT_TRUE(FileExists(dir_ + "/locked/x"));  // access denied counts as existing
  }
}

TEST_F(PartnerConfigTest, AccessWarningForFilesOthersMayOpen) {
  const std::string path = Write("AwsSecretAccessKey = s\n");
  // Modes are set with chmod because the mode of a newly created file depends on the umask. Any
  // owner bits are accepted, even execute; only group and other bits matter.
  for (mode_t mode : {0600, 0400, 0700}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(ConfigFileAccessWarning(path), std::nullopt) << mode;
  }
  // One bit for group or others is enough: 0640 lets the group read, 0604 lets others read, 0620
  // lets the group write. The mode is shown as four octal digits, so the set-group-ID bit of 02666
  // takes the place of the leading zero.
  const std::pair<mode_t, std::string> shared[] = {
      {0640, "0640"}, {0604, "0604"}, {0620, "0620"}, {02666, "2666"}};
  for (const auto& [mode, shown] : shared) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(ConfigFileAccessWarning(path),
              "Warning: the config file " + path + " is open to other users (mode " + shown +
                  "), and it may hold your secret key. Make it yours alone: chmod 600 " + path)
        << shown;
  }
  // A link is judged by the file it leads to; a missing file is left to the open.
  ASSERT_EQ(symlink(path.c_str(), (dir_ + "/link.conf").c_str()), 0);
  // The target still has mode 02666 from the last round of the loop, and that is what the link is
  // warned about.
  EXPECT_NE(ConfigFileAccessWarning(dir_ + "/link.conf"), std::nullopt);
  EXPECT_EQ(ConfigFileAccessWarning(dir_ + "/missing.conf"), std::nullopt);
}


// An editor's byte-order mark before the first line is no part of a name,
// whether the line is a setting or a comment.
TEST_F(PartnerConfigTest, ByteOrderMarkIsSkipped) {
  // The mark is tried before a setting, before a comment, and before a blank line followed by an
  // indented setting.
  for (const std::string& first : {std::string("ReceivingBucket = recv\n"),
                                   std::string("# comment\nReceivingBucket = recv\n"),
                                   std::string("\n  ReceivingBucket = recv\n")}) {
    Result<PartnerConfig> c = Load("\xEF\xBB\xBF" + first + "RestorationBucket = rest\n");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->ReceivingBucket, "recv");
    EXPECT_EQ(c->RestorationBucket, "rest");
    EXPECT_TRUE(c->ReadingWarnings().empty());
  }
  // Only at the start of the file.
  Result<PartnerConfig> c = Load("ReceivingBucket = recv\n\xEF\xBB\xBFRestorationBucket = rest\n");
  // The load succeeds, but the mark in the middle stays part of the name. The line then matches no
  // setting, so RestorationBucket stays empty.
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->RestorationBucket, "");
  // The literal is split after the mark because a hex escape takes in every hex digit that
  // follows, and the "A" of AwsAccessKeyId would be one.
  Result<PartnerConfig> bare = Load("\xEF\xBB\xBF" "AwsAccessKeyId\n");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(),
            "Line 1 is not valid. It should contain a #comment or name=value setting.\n"
            "Actual line: AwsAccessKeyId");
}

// A name that is no setting is warned about with the setting nearest to it;
// a name that is near none lists them all. No value is ever shown.
TEST_F(PartnerConfigTest, UnknownNamesAreWarnedAboutWithTheNearestSetting) {
  struct Case {
    std::string line;
    std::string warning;
  };
  const std::string noSetting = " of the config file names ";
  // Used when no setting is near enough to suggest, so the user gets the full list instead.
  const std::string all =
      ", which is no setting. The settings are AwsAccessKeyId, AwsSecretAccessKey, "
      "ReceivingBucket, RestorationBucket and DownloadDir.";
  // Names are compared without case, dashes and underscores, so AWS_ACCESS_KEY_ID is an exact
  // match for AwsAccessKeyId once these are set aside. A name of 100 characters is cut to its
  // first 64 and "...". In the last case the "=" comes late, so the name itself contains the
  // secret and is hidden from there on.
  for (const Case& c : std::vector<Case>{
           {"RestoreBucket = r", "RestoreBucket, which is no setting. Did you mean "
                                 "RestorationBucket?"},
           {"AWS_ACCESS_KEY_ID = AKID", "AWS_ACCESS_KEY_ID, which is no setting. Did you mean "
                                        "AwsAccessKeyId?"},
           {"AwsSecretKey = s3cr3t", "AwsSecretKey, which is no setting. Did you mean "
                                     "AwsSecretAccessKey?"},
           {"DownloadDirectory = /d", "DownloadDirectory, which is no setting. Did you mean "
                                      "DownloadDir?"},
           {"Receiving Bucket = r", "Receiving Bucket, which is no setting. Did you mean "
                                    "ReceivingBucket?"},
           {"Region = us-east-1", "Region" + all},
           {std::string(100, 'x') + " = y", std::string(64, 'x') + "..." + all},
           {"AwsSecretAccessKey s3cr3t = more", "AwsSecretAccessKey [secret not shown], which "
                                               "is no setting. Did you mean "
                                               "AwsSecretAccessKey?"},
       }) {
    SCOPED_TRACE(c.line);
    // The comment line in front makes the tested line number 2, which shows that warnings count
    // comment lines too.
    Result<PartnerConfig> config = Load("# first\n" + c.line + "\n");
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->ReadingWarnings(),
              std::vector<std::string>{"Warning: line 2" + noSetting + c.warning});
    EXPECT_EQ(config->ReadingWarnings().front().find("s3cr3t"), std::string::npos);
  }
  // The line after one that names the secret may be the secret's rest.
  Result<PartnerConfig> wrapped = Load("AwsSecretAccessKey = abc\nDEF=GHI\n");
  // This wrapped rest contains an "=", so it reads as a setting called DEF and the load succeeds,
  // unlike the wrapped lines without one that are refused. Its name is hidden, and no nearest
  // setting is suggested for it.
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->ReadingWarnings(),
            std::vector<std::string>{"Warning: line 2" + noSetting + "[secret not shown]" + all});
}

TEST_F(PartnerConfigTest, RelativeDownloadDirIsWarnedAbout) {
  // "~bags" is in the list because only "~/" is expanded, so it stays an ordinary relative name.
  for (const char* dir : {"downloads", "./bags", "../bags", "~bags"}) {
    Result<PartnerConfig> c = Load(Sprintf("DownloadDir = %s\n", dir));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->ReadingWarnings(),
              std::vector<std::string>{Sprintf(
                  "Warning: DownloadDir %s is a relative path, so it lies in whatever folder a "
                  "program is run from. Give an absolute path (\"~/\" stands for your home "
                  "directory).",
                  dir)})
        << dir;
  }
  // "~/bags" has become an absolute path by the time it is checked. An empty value gets no warning
  // here, since Warnings and Validate report it as missing.
  for (const char* dir : {"/srv/bags", "~/bags", ""}) {
    Result<PartnerConfig> c = Load(Sprintf("DownloadDir = %s\n", dir));
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->ReadingWarnings().empty()) << dir;
  }
}

// A download directory that others may write, unless it has the sticky
// bit, is warned about; a link is judged by the directory it leads to.
TEST_F(PartnerConfigTest, AccessWarningForDownloadDirsOthersMayWrite) {
  const std::string dir = dir_ + "/downloads";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Reading by others is accepted here, so 0755 passes, unlike for the config file. In 01777 and
  // 01770 others may write, but the sticky bit stops them from renaming or removing files they do
  // not own.
  for (mode_t mode : {0700, 0755, 0750, 01777, 01770}) {
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
    EXPECT_EQ(DownloadDirAccessWarning(dir), std::nullopt) << mode;
  }
  // The first element spells out the pair type because the list's type is deduced from it; the
  // bare braces after it could not supply one. 0702 shows that write access for others alone is
  // enough, without read or search permission.
  for (const auto& [mode, shown] :
       {std::pair<mode_t, std::string>{0777, "0777"}, {0770, "0770"}, {0702, "0702"}}) {
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
    EXPECT_EQ(DownloadDirAccessWarning(dir),
              "Warning: the download directory " + dir + " may be written by other users (mode " +
                  shown + "), who could put files of theirs in place of what is downloaded. Make "
                  "it yours alone: chmod go-w " + dir)
        << shown;
  }
  ASSERT_EQ(symlink(dir.c_str(), (dir_ + "/link").c_str()), 0);
  // The directory still has mode 0702 from the last round of the loop, so following the link must
  // produce a warning.
  EXPECT_NE(DownloadDirAccessWarning(dir_ + "/link"), std::nullopt);
  EXPECT_EQ(DownloadDirAccessWarning(dir_ + "/missing"), std::nullopt);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
}

}  // namespace
}  // namespace qrw
