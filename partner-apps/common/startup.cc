#include "partner-apps/common/startup.h"

#include <cstdio>
#include <iostream>

#include "core/partner/partnerconfig.h"
#include "platform/filepath.h"
#include "platform/interrupt.h"
#include "platform/strformat.h"

#if !defined(QRW_BAGIT_PROFILE_URL) || !defined(QRW_VERSION)
#error "QRW_BAGIT_PROFILE_URL and QRW_VERSION are set by the build"
#endif

namespace qrw::apps {
namespace {

// Every line a program writes is in its log at once, whatever standard
// output is: a pipe or a file would otherwise hold the lines back until the
// program ends, and lose them when it is killed. Standard output (std::cout
// writes through it) becomes line buffered before anything is written; this
// file is part of all five programs.
const bool kStandardOutputLineBuffered = [] {
  return std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0;
}();

}  // namespace

const char* const kVersion = QRW_VERSION;

const char* const kBagSpecUrl = QRW_BAGIT_PROFILE_URL;

#define QRW_PROFILE_REFERENCE_LINE "The full Quarrow bagit specification is available at"

const char* const kProfileReferenceLine = QRW_PROFILE_REFERENCE_LINE;

const char* const kBagSpecMessage = "\n" QRW_PROFILE_REFERENCE_LINE "\n" QRW_BAGIT_PROFILE_URL;

const char* const kConfigHelp = R"(
The config file holds name-value pairs separated by an equal sign. It may
also hold comment lines, which begin with a hash mark (#).

For example:
# Config for the Quarrow upload and download programs
AwsAccessKeyId = AKIAEXAMPLEKEYID1234
AwsSecretAccessKey = this secret key has spaces and needs no quotes
ReceivingBucket = 'quarrow.receiving.example.edu'
RestorationBucket = "quarrow.restore.example.edu"
DownloadDir = "/home/josie/quarrow_restored"

Instead of putting your AWS credentials into the config file, you may put
them into the environment variables AWS_ACCESS_KEY_ID and
AWS_SECRET_ACCESS_KEY.

ReceivingBucket is the name of the S3 bucket that holds your institution's
uploaded bags awaiting ingest. RestorationBucket is the name of the S3
bucket that holds your institution's restored bags.

DownloadDir is the local directory in which downloaded files are saved.
Give it as an absolute path.)";

void PrintSpecUrl(std::ostream& out) {
  out << kProfileReferenceLine << "\n" << kBagSpecUrl << "\n";
}

void PrintVersion(std::ostream& out, std::string_view name) {
  out << Sprintf("%s Version %s\n", name, kVersion);
  out << "Quarrow partner tools, from the Quarrow digital-preservation repository\n";
}

Result<std::string> DefaultConfigFile() {
  Result<std::string> home = HomeDirectory();
  if (!home.ok()) {
    return home.error();
  }
  return filepath::Join(home.value(), ".quarrow_partner.conf");
}

namespace {

// The line that says why a program without a configuration file shows its
// usage: the path it looked for, or why it had none to look for.
std::string MissingConfigLine(const Result<std::string>& path) {
  if (!path.ok()) {
    return Sprintf("No config file: the home directory is unknown (%v). Name one with --config.\n",
                   path.error());
  }
  return Sprintf("No config file: %s does not exist. Create it as shown below, or name one "
                 "with --config.\n",
                 path.value());
}

// The default configuration file when it exists; otherwise writes why not,
// the version and the usage, and returns nothing.
std::optional<std::string> FindDefaultConfig(const StorageProgram& program, std::ostream& out,
                                             std::ostream& err) {
  Result<std::string> path = DefaultConfigFile();
  if (!path.ok() || !FileExists(path.value())) {
    err << MissingConfigLine(path) << std::flush;
    PrintVersion(out, program.name);
    program.print_usage(out);
    return std::nullopt;
  }
  out << Sprintf("Using default config file %s\n", path.value());
  return path.value();
}

// A program that takes no names refuses the first one given.
bool RefuseNames(const StorageProgram& program, const std::vector<std::string>& names,
                 std::ostream& err) {
  if (program.takes_names || names.empty()) {
    return false;
  }
  err << Sprintf("%s takes options only, not the argument %q.\n", program.name, names.front());
  program.print_usage(err);
  return true;
}

// The parser stops at the first name, so an option written after one would
// be taken as a name: "qrw_download x.tar --no-delete" would download x.tar,
// delete it, and then fail on a key "--no-delete". Before any work, every
// name that the parser would have taken as an option (or as the "--" that
// ends them) is refused, unless a "--" before the names said they are meant
// as they stand.
bool RefuseOptionsAmongNames(const StorageProgram& program, const FlagSet& flags,
                             const std::vector<std::string>& names, std::ostream& err) {
  if (flags.EndedByDoubleDash()) {
    return false;
  }
  for (const std::string& name : names) {
    std::optional<std::string> option = FlagSet::OptionName(name);
    if (!option) {
      continue;
    }
    const bool own = flags.Declared(*option) || *option == "help" || *option == "h";
    err << Sprintf(own ? "%s: the option %s stands after a name, where it would be taken as a "
                         "name; nothing was done.\n"
                       : "%s: %s stands after a name and would be taken as one; nothing was "
                         "done.\n",
                   program.name, name);
    err << "Options go before the names; to give a name that begins with a dash, put -- "
           "before the names.\n";
    program.print_usage(err);
    return true;
  }
  return false;
}

}  // namespace

std::variant<int, CommandLine> ParseStorageCommandLine(const StorageProgram& program,
                                                       const std::vector<std::string>& argv,
                                                       std::ostream& out, std::ostream& err) {
  FlagSet flags(argv.empty() ? program.name : argv[0]);
  bool version = false;
  bool help = false;
  std::string config;
  flags.BoolVar(&version, "version", false, "Print version and exit");
  flags.BoolVar(&help, "help", false, "Show help");
  flags.StringVar(&config, "config", "", "Quarrow config file");
  if (program.declare_options) {
    program.declare_options(flags);
  }
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (flags.Parse(args, err) != FlagSet::Outcome::kOk) {
    return kExitParseError;
  }
  if (version) {
    PrintVersion(out, program.name);
    return kExitOk;
  }
  if (help) {
    PrintVersion(out, program.name);
    program.print_usage(out);
    return kExitOk;
  }
  std::ostream& says = program.json_output != nullptr && *program.json_output ? err : out;
  CommandLine line{config, flags.Args()};
  if (RefuseNames(program, line.names, err) ||
      RefuseOptionsAmongNames(program, flags, line.names, err)) {
    return kExitParseError;
  }
  if (line.config_file.empty()) {
    std::optional<std::string> found = FindDefaultConfig(program, says, err);
    if (!found) {
      return kExitFailure;  // nothing to work with: not a success
    }
    line.config_file = *found;
  }
  if (!program.request_for_names.empty() && argv.size() <= 1) {
    says << program.request_for_names;
    return kExitFailure;
  }
  if (program.check_options) {
    if (std::optional<std::string> message = program.check_options()) {
      says << *message;
      return kExitFailure;
    }
  }
  return line;
}

int ReportFatal(std::ostream& out, const Error& err) {
  out << Sprintf("[FATAL] %v\n", err);
  return kExitFailure;  // the work never started: not a success
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace qrw::apps
