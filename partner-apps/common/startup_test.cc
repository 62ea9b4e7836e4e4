/*
 * Runs ParseStorageCommandLine in-process and checks where it stops, what it writes on each stream
 * and what command line it hands on. The fixture describes a small program whose option values
 * land in its own members, and its Run helper turns the variant result into one number that the
 * tests compare. A default configuration file exists only after a test writes one, so the tests
 * that leave it out also show which steps come before the configuration search. The last test
 * needs no fixture and checks the fixed texts alone.
 */
#include "partner-apps/common/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qrw::apps {
namespace {

// Drives the start-up frame of a small storage program with argument vectors,
// HOME pointing at a temporary directory.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    const char* old = getenv("HOME");
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);

    program_.name = "qrw_demo";
    program_.request_for_names = "Please name some files.\n";
    program_.declare_options = [this](FlagSet& flags) {
      flags.BoolVar(&verbose_, "verbose", false, "Verbose - print verbose messages");
      flags.StringVar(&checksum_, "checksum", "", "Checksum");
    };
    program_.print_usage = [](std::ostream& out) { out << "\nUSAGE\n"; };
    // Runs after the parse, when checksum_ already holds the option's value. The message has no
    // line feed, so a test can see that the frame adds none.
    program_.check_options = [this]() -> std::optional<std::string> {
      if (checksum_ == "bad") {
        return std::string("checksum is bad");
      }
      return std::nullopt;
    };
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
  }

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next Run looks for it.
  void WriteDefaultConfig() { std::ofstream(home_ + "/.quarrow_partner.conf") << "# x\n"; }

  // Returns the exit status when the frame ends the program, or -1, which is none of the frame's
  // statuses 0, 1 and 2, when it hands on a command line. Both streams are emptied first, so each
  // check sees the output of one run only.
  int Run(const std::vector<std::string>& options_and_names) {
    std::vector<std::string> args = {"./qrw_demo"};
    args.insert(args.end(), options_and_names.begin(), options_and_names.end());
    out_.str("");
    err_.str("");
    auto result = ParseStorageCommandLine(program_, args, out_, err_);
    if (CommandLine* line = std::get_if<CommandLine>(&result)) {
      line_ = std::move(*line);
      return -1;  // go on with the work
    }
    return std::get<int>(result);
  }

  qrw::testing::TempDir tmp_;
  std::string home_;
  std::string old_home_;
  StorageProgram program_;
  bool verbose_ = false;
  std::string checksum_;
  std::ostringstream out_;
  std::ostringstream err_;
  // Set only by a run that returned -1; after an early end it still holds the names of an earlier
  // run.
  CommandLine line_;
};

// The version is spelled out instead of taken from kVersion, so a new version needs a change here
// too.
constexpr char kBanner[] =
    "qrw_demo Version 1.03\n"
    "Quarrow partner tools, from the Quarrow digital-preservation repository\n";

// No default configuration file exists here, so a search in the first run would have ended with
// status 1 and a line on err_.
TEST_F(StartupTest, VersionBeatsHelpAndHelpBeatsConfigSearch) {
  EXPECT_EQ(Run({"-help", "--version", "a.tar"}), 0);
  EXPECT_EQ(out_.str(), kBanner);
  EXPECT_EQ(Run({"-help", "--config=/nowhere"}), 0);
  EXPECT_EQ(out_.str(), std::string(kBanner) + "\nUSAGE\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(StartupTest, NoConfigurationGivenOrFoundShowsUsageAndFails) {
  const std::string missing = "No config file: " + home_ +
                              "/.quarrow_partner.conf does not exist. Create it as shown below, "
                              "or name one with --config.\n";
  EXPECT_EQ(Run({"a.tar"}), 1);
  EXPECT_EQ(out_.str(), std::string(kBanner) + "\nUSAGE\n");
  EXPECT_EQ(err_.str(), missing);
  EXPECT_EQ(Run({"--config=", "a.tar"}), 1);  // an empty value counts as missing
  EXPECT_EQ(out_.str(), std::string(kBanner) + "\nUSAGE\n");
  EXPECT_EQ(err_.str(), missing);
}

TEST_F(StartupTest, ProgramWithoutNamesRefusesAPositionalArgument) {
  WriteDefaultConfig();
  program_.request_for_names.clear();
  program_.takes_names = false;
  // The default file exists, yet out_ stays empty: the refusal comes before the line about using
  // it, and the usage goes to err_.
  EXPECT_EQ(Run({"--verbose", "receiving"}), 2);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "qrw_demo takes options only, not the argument \"receiving\".\n\nUSAGE\n");
  EXPECT_EQ(Run({"--verbose"}), -1);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(StartupTest, DefaultConfigThenArgumentCheckThenProgramCheck) {
  WriteDefaultConfig();
  const std::string using_default =
      "Using default config file " + home_ + "/.quarrow_partner.conf\n";
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(out_.str(), using_default + "Please name some files.\n");

  // Options alone pass the argument check; the list of names is empty.
  EXPECT_EQ(Run({"--verbose"}), -1);
  EXPECT_EQ(out_.str(), using_default);
  EXPECT_TRUE(verbose_);
  EXPECT_TRUE(line_.names.empty());
  EXPECT_EQ(line_.config_file, home_ + "/.quarrow_partner.conf");

  // The option takes "bad" as its value, leaving a.tar as the only name, so the run passes the
  // argument check and stops at check_options.
  EXPECT_EQ(Run({"-checksum", "bad", "a.tar"}), 1);
  EXPECT_EQ(out_.str(), using_default + "checksum is bad");
}

// Whatever the parser would take as an option before the names is refused
// after them, before anything else (even the configuration search), unless
// a "--" before the names lets it through.
TEST_F(StartupTest, OptionAfterANameIsRefusedBeforeAnyWork) {
  const std::string how =
      "Options go before the names; to give a name that begins with a dash, put -- before the "
      "names.\n\nUSAGE\n";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // For options the parser knows, -h included; the message shows the argument as typed, without a
  // value that follows separately, so "--checksum", "md5" reports --checksum.
  const std::string own = " stands after a name, where it would be taken as a name; nothing was "
                          "done.\n";
  // For anything else that begins with a dash. In "a.tar", "--", "-x" the first offender, "--", is
  // the one reported.
  const std::string other = " stands after a name and would be taken as one; nothing was done.\n";
  for (const Case& c : std::vector<Case>{
           {{"a.tar", "--verbose"}, "qrw_demo: the option --verbose" + own},
           {{"a.tar", "b.tar", "-verbose=false"}, "qrw_demo: the option -verbose=false" + own},
           {{"a.tar", "--checksum", "md5"}, "qrw_demo: the option --checksum" + own},
           {{"a.tar", "-config=x.conf"}, "qrw_demo: the option -config=x.conf" + own},
           {{"a.tar", "--help"}, "qrw_demo: the option --help" + own},
           {{"a.tar", "-h"}, "qrw_demo: the option -h" + own},
           {{"a.tar", "--verbsoe"}, "qrw_demo: --verbsoe" + other},
           {{"a.tar", "--", "-x"}, "qrw_demo: --" + other},
       }) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), c.first_line + how);
  }

  // Written only now: had the cases above reached the configuration search, they would have
  // returned 1, not 2.
  WriteDefaultConfig();
  // Only the first "--" is consumed; the last one is kept as a name.
  EXPECT_EQ(Run({"--", "a.tar", "--verbose", "-", "--"}), -1);
  EXPECT_EQ(line_.names, (std::vector<std::string>{"a.tar", "--verbose", "-", "--"}));
  EXPECT_FALSE(verbose_);
  // A lone "-" counts as a name, even without "--" before it.
  EXPECT_EQ(Run({"--verbose", "a.tar", "-"}), -1);
  EXPECT_EQ(line_.names, (std::vector<std::string>{"a.tar", "-"}));
}

TEST_F(StartupTest, ExplicitConfigIsNotSearched) {
  EXPECT_EQ(Run({"-config", "/etc/x.conf", "b"}), -1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(line_.config_file, "/etc/x.conf");
  EXPECT_EQ(line_.names, std::vector<std::string>{"b"});
}

TEST_F(StartupTest, ParseErrorsAndDashHEndWithStatusTwo) {
  // The parser's own listing, sorted by name, which mixes the frame's config, help and version
  // with the program's two options. It is not the text of print_usage.
  const std::string usage =
      "Usage of ./qrw_demo:\n"
      "  -checksum=\"\": Checksum\n"
      "  -config=\"\": Quarrow config file\n"
      "  -help=false: Show help\n"
      "  -verbose=false: Verbose - print verbose messages\n"
      "  -version=false: Print version and exit\n";
  // "-v" is not accepted as short for -verbose or -version.
  EXPECT_EQ(Run({"-v", "a.tar"}), 2);
  EXPECT_EQ(err_.str(), "flag provided but not defined: -v\n" + usage);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(Run({"-h"}), 2);
  EXPECT_EQ(err_.str(), usage);
}

TEST(StartupTextsTest, SpecMessageAndConfigHelp) {
  EXPECT_EQ(std::string(kProfileReferenceLine).size(), 52u);
  EXPECT_EQ(std::string(kBagSpecMessage),
            std::string("\n") + kProfileReferenceLine + "\n" + kBagSpecUrl);
  std::ostringstream out;
  PrintSpecUrl(out);
  EXPECT_EQ(out.str(), std::string(kProfileReferenceLine) + "\n" + kBagSpecUrl + "\n");
  std::string help = kConfigHelp;
  // A reverse search limited to position 0 can match only at the start, so this checks that the
  // help begins with an empty line.
  EXPECT_EQ(help.rfind("\n", 0), 0u);
  size_t pos = 0;
  for (const char* key : {"AwsAccessKeyId = ", "AwsSecretAccessKey = ", "ReceivingBucket = '",
                          "RestorationBucket = \"", "DownloadDir = \""}) {
    // Each search starts where the previous key was found, so the keys must appear in this order,
    // not merely be present.
    size_t at = help.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }
}

}  // namespace
}  // namespace qrw::apps
