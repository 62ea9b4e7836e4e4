/*
 * Checks the option parser through its public interface: accepted syntax, error texts, help, the
 * record of which arguments each option took, and the effect of a double dash. The first three
 * tests share ParseWith, which builds a fresh FlagSet per call so that no value carries over
 * between cases; the last two build their own sets because they query the set after parsing.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qrw {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string err;
  std::vector<std::string> args;
  bool verbose;
  std::string config;
  int64_t limit;
};

// Values are copied out because the declared pointers lead into flags, which is destroyed on
// return. The bucket option serves only the usage list.
Parsed ParseWith(const std::vector<std::string>& args) {
  FlagSet flags("./qrw_list");
  bool* verbose = flags.Bool("verbose", false, "Verbose - print verbose messages");
  std::string* config = flags.String("config", "", "Quarrow config file");
  int64_t* limit = flags.Int("limit", 100, "Max number of items to list");
  flags.String("bucket", "restoration", "The bucket to list: receiving or restoration");
  std::ostringstream err;
  FlagSet::Outcome outcome = flags.Parse(args, err);
  return {outcome, err.str(), flags.Args(), *verbose, *config, *limit};
}

// Options appear by name, not in the order ParseWith declares them.
constexpr char kUsage[] =
    "Usage of ./qrw_list:\n"
    "  -bucket=\"restoration\": The bucket to list: receiving or restoration\n"
    "  -config=\"\": Quarrow config file\n"
    "  -limit=100: Max number of items to list\n"
    "  -verbose=false: Verbose - print verbose messages\n";

TEST(FlagsTest, SyntaxForms) {
  // The "x" ends the options, so the later "-limit=9" stays positional and limit keeps 7.
  Parsed p = ParseWith({"--config=a.conf", "-limit", "7", "-verbose", "x", "-limit=9"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(p.config, "a.conf");
  EXPECT_EQ(p.limit, 7);
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.args, (std::vector<std::string>{"x", "-limit=9"}));

  p = ParseWith({"-verbose=false", "--", "-config=z"});
  EXPECT_FALSE(p.verbose);
  EXPECT_EQ(p.config, "");
  EXPECT_EQ(p.args, (std::vector<std::string>{"-config=z"}));

  // An inline value that is empty still counts as given, so "-" is not taken as the config text.
  p = ParseWith({"--config=", "-", "y"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(p.args, (std::vector<std::string>{"-", "y"}));

  p = ParseWith({"-limit=0x10", "-verbose=T"});
  EXPECT_EQ(p.limit, 16);
  EXPECT_TRUE(p.verbose);
  EXPECT_TRUE(p.err.empty());
}

TEST(FlagsTest, ErrorMessagesThenUsage) {
  // The 20-digit number exceeds the int64_t maximum of 9223372036854775807; its digits are all
  // valid, so the message names the range.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-v", "a.tar"}, "flag provided but not defined: -v"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-limit=abc"}, "invalid value \"abc\" for flag -limit: parse error"},
      {{"-limit", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError) << c.message;
    // The whole stream is compared, so a second message or a missing list would fail.
    EXPECT_EQ(p.err, std::string(c.message) + "\n" + kUsage);
  }
}

TEST(FlagsTest, UndeclaredHelpPrintsListAlone) {
  // The "-h=1" case shows that the name is split from its value before the help check.
  for (const char* arg : {"-h", "--help", "-h=1"}) {
    Parsed p = ParseWith({arg, "x"});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kHelp) << arg;
    EXPECT_EQ(p.err, kUsage);
  }
}

// A program that treats some options' arguments specially learns which
// arguments each parsed option took.
TEST(FlagsTest, GivenOptionsNameTheirArguments) {
  FlagSet flags("prog");
  flags.Bool("strict", false, "");
  flags.Int("jobs", 1, "");
  std::ostringstream err;
  ASSERT_EQ(flags.Parse({"--strict", "-jobs", "4", "--jobs=2", "-strict=false", "x", "-jobs=3"},
                        err),
            FlagSet::Outcome::kOk);
  std::vector<std::string> seen;
  for (const FlagSet::Given& g : flags.GivenOptions()) {
    seen.push_back(g.name + "@" + std::to_string(g.first_arg) + "+" +
                   std::to_string(g.arg_count));
  }
  // The pair "-jobs", "4" takes positions 1 and 2, so "--jobs=2" is at 3. "-jobs=3" comes after
  // "x" and is not recorded.
  EXPECT_EQ(seen, (std::vector<std::string>{"strict@0+1", "jobs@1+2", "jobs@3+1", "strict@4+1"}));
}

// What an argument would be if written before the positional ones, and
// whether a "--" ended the options.
TEST(FlagsTest, OptionNamesAndTheDoubleDash) {
  EXPECT_EQ(FlagSet::OptionName("--no-delete"), "no-delete");
  EXPECT_EQ(FlagSet::OptionName("-limit=5"), "limit");
  EXPECT_EQ(FlagSet::OptionName("--"), "");
  EXPECT_EQ(FlagSet::OptionName("-"), std::nullopt);
  EXPECT_EQ(FlagSet::OptionName("a.tar"), std::nullopt);
  FlagSet flags("./qrw_list");
  flags.Bool("verbose", false, "");
  std::ostringstream err;
  EXPECT_EQ(flags.Parse({"-verbose", "--", "x"}, err), FlagSet::Outcome::kOk);
  EXPECT_TRUE(flags.EndedByDoubleDash());
  EXPECT_TRUE(flags.Declared("verbose"));
  EXPECT_FALSE(flags.Declared("limit"));
  // Parsing again with the same set must clear the earlier double dash; here "x" stops parsing
  // before "--" is reached.
  EXPECT_EQ(flags.Parse({"x", "--"}, err), FlagSet::Outcome::kOk);
  EXPECT_FALSE(flags.EndedByDoubleDash());
}

}  // namespace
}  // namespace qrw
