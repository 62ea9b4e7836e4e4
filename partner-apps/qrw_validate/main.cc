// qrw_validate: checks bags (tar files or bag directories) against the
// repository's naming rules and BagIt profile before they are sent.
//
//   qrw_validate [options] path1 path2 ... pathN
//
// Prints "[PASS] <path> is a valid Quarrow bag" or "[FAIL] <path> is not
// valid for the following reasons:" and the reason for every path, in order,
// with the path echoed as typed. Exit status: 0 when every bag passed (or
// after -version / -help), 1 when a bag failed, no path was given or a
// validator could not be made, 2 when the options could not be parsed.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/validator.h"
#include "partner-apps/common/startup.h"
#include "platform/interrupt.h"
#include "platform/flags.h"
#include "platform/strformat.h"

namespace qrw::apps {
namespace {

// Set by the "help" option.
bool showHelp = false;

constexpr char kUsage[] =
    "\n"
    "qrw_validate <path1> <path2> ... <pathN>\n"
    "Validates bags for Quarrow.\n"
    "Each path param should be the path to a tar file, or the path to a directory\n"
    "that you want to tar up and send to Quarrow.\n"
    "\n"
    "Examples:\n"
    "\tqrw_validate /home/josie/virginia.edu.my_archive.tar\n"
    "\tqrw_validate virginia.edu.archive_one.tar virginia.edu.archive_two.tar\n"
    "\tqrw_validate /home/josie/virginia.edu.my_archive/\n";

void printSpecUrl() { PrintSpecUrl(std::cout); }

void printUsage() {
  std::cout << kUsage << "\n";
  printSpecUrl();
}

// Parses the options and handles version, help and an empty command line.
// Returns the status to end with when the program must stop here.
std::optional<int> validateCommandLine(const std::vector<std::string>& argv) {
  FlagSet flags(argv.empty() ? "qrw_validate" : argv[0]);
  bool* version = flags.Bool("version", false, "Print version and exit");
  flags.BoolVar(&showHelp, "help", false, "Show help");
  std::vector<std::string> args;
  if (argv.size() > 1) {
    args.assign(argv.begin() + 1, argv.end());
  }
  if (flags.Parse(args, std::cerr) != FlagSet::Outcome::kOk) {
    return kExitParseError;
  }
  if (*version) {
    PrintVersion(std::cout, "qrw_validate");
    return kExitOk;
  }
  if (showHelp) {
    PrintVersion(std::cout, "qrw_validate");
    printUsage();
    return kExitOk;
  }
  // Every argument counts here, options included.
  if (argv.size() <= 1) {
    std::cerr << "Please specify one or more bags to validate. "
              << "Or use qrw_validate -help for help.\n";
    return kExitFailure;
  }
  return std::nullopt;
}

int run(const std::vector<std::string>& argv) {
  if (std::optional<int> status = validateCommandLine(argv)) {
    return *status;
  }
  bool anyFailed = false;
  // Every argument is taken as a path, options included: the loop goes over
  // the raw argument list.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& path = argv[i];
    Result<Validator> validator = NewValidator(path);
    if (!validator.ok()) {
      std::cerr << Sprintf("Error creating validator for %s: %s\n", path,
                           validator.error().message());
      return kExitFailure;
    }
    const bool valid = validator->IsValid();
    // An interrupted check gives no verdict; its unpacked bag is gone.
    if (Interrupted()) {
      ExitInterrupted();
    }
    if (valid) {
      std::cout << Sprintf("[PASS] %s is a valid Quarrow bag\n", path);
    } else {
      // Only the first line of a multi-line report is indented.
      std::cout << Sprintf("[FAIL] %s is not valid for the following reasons:\n", path);
      std::cout << "  " << validator->ErrorMessage << "\n";
      anyFailed = true;
    }
    std::cout.flush();
  }
  if (anyFailed) {
    std::cout << "\n";
    printSpecUrl();
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace
}  // namespace qrw::apps

int main(int argc, char** argv) {
  // An interrupted validation removes the bag it was unpacking.
  qrw::InstallInterruptCleanup();
  int status = qrw::apps::run(qrw::apps::Arguments(argc, argv));
  std::cout.flush();
  std::cerr.flush();
  return status;
}
