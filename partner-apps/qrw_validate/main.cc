// qrw_validate: checks bags (tar files or bag directories) against the
// repository's naming rules and BagIt profile before they are sent.
//
//   qrw_validate [options] path1 path2 ... pathN
//
// Prints "[PASS] <path> is a valid Quarrow bag" or "[FAIL] <path> is not
// valid for the following reasons:" and the reason for every path, in order,
// with the path echoed as typed. Exit status: 0 when every bag passed (or
// after -version / -help), 1 when a bag was found invalid, no path was
// given, an option value was refused or a validator could not be made, 2
// when the options could not be parsed, 3 when no bag was found invalid but
// some path could not be checked at all (it could not be opened or read).
//
// Every argument is taken as a path, options included, with two exceptions:
// the arguments that the option parser took as --strict (check what BagIt
// itself requires, too) or --jobs=N (validate up to N bags at once, their
// verdicts printed in argument order all the same).
//
// On a terminal, a bag that takes more than a second gets a progress line
// on standard error (progress.h), erased before its verdict; set
// QRW_NO_PROGRESS to do without. With several bags at once, the line follows
// the bag whose verdict comes next.
#include <malloc.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/validation/validator.h"
#include "partner-apps/common/startup.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/parallelism.h"
#include "platform/progress.h"
#include "platform/strformat.h"

namespace qrw::apps {
namespace {

// Set by the "help" option.
bool showHelp = false;
// Set by the "strict" and "jobs" options.
bool strict = false;
int64_t jobs = 1;

// The options whose arguments are not taken as paths.
constexpr const char* kNotPaths[] = {"strict", "jobs"};

constexpr char kUsage[] =
    "\n"
    "qrw_validate <path1> <path2> ... <pathN>\n"
    "Validates bags for Quarrow.\n"
    "Each path param should be the path to a tar file, or the path to a directory\n"
    "that you want to tar up and send to Quarrow.\n"
    "\n"
    "Examples:\n"
    "\tqrw_validate /home/josie/example.edu.my_archive.tar\n"
    "\tqrw_validate example.edu.archive_one.tar example.edu.archive_two.tar\n"
    "\tqrw_validate /home/josie/example.edu.my_archive/\n";

// The arguments to validate: all but the program's name and the arguments
// of the options in kNotPaths.
std::vector<std::string> pathsOf(const std::vector<std::string>& argv, const FlagSet& flags) {
  if (argv.empty()) {
    return {};
  }
  std::vector<bool> isPath(argv.size(), true);
  isPath[0] = false;
  for (const FlagSet::Given& given : flags.GivenOptions()) {
    for (const char* name : kNotPaths) {
      if (given.name == name) {
        for (size_t k = 0; k < given.arg_count; ++k) {
          isPath[given.first_arg + 1 + k] = false;  // argv[0] is the program
        }
      }
    }
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (isPath[i]) {
      paths.push_back(argv[i]);
    }
  }
  return paths;
}

void printSpecUrl() { PrintSpecUrl(std::cout); }

void printUsage() {
  std::cout << kUsage << "\n";
  printSpecUrl();
}

// Parses the options and handles version, help, a refused option value and
// an empty command line; fills `paths`. Returns the status to end with when
// the program must stop here.
std::optional<int> validateCommandLine(const std::vector<std::string>& argv,
                                       std::vector<std::string>* paths) {
  FlagSet flags(argv.empty() ? "qrw_validate" : argv[0]);
  bool* version = flags.Bool("version", false, "Print version and exit");
  flags.BoolVar(&showHelp, "help", false, "Show help");
  flags.BoolVar(&strict, "strict", false,
                "Also check what BagIt requires: every manifest, Payload-Oxum");
  flags.IntVar(&jobs, "jobs", 1, "Validate up to this many bags at once");
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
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
    // The options, after the fixed text, as the parser knows them.
    std::cout << "\n";
    flags.PrintUsage(std::cout);
    return kExitOk;
  }
  if (jobs < 1) {
    std::cerr << Sprintf("The jobs option must be 1 or more, not %d.\n", jobs);
    return kExitFailure;
  }
  // Every argument counts here, options included, but for the arguments of
  // --strict and --jobs.
  *paths = pathsOf(argv, flags);
  if (paths->empty()) {
    std::cerr << "Please specify one or more bags to validate. "
              << "Or use qrw_validate -help for help.\n";
    return kExitFailure;
  }
  return std::nullopt;
}

// What printing a bag's result needs once its validator is done.
struct Verdict {
  bool valid = false;
  bool unchecked = false;  // the path could not be opened or read at all
  std::string reason;
};

// Exit status when no bag was found invalid but at least one path could not
// be checked at all.
constexpr int kExitUnchecked = 3;

// What the run found, over all bags.
struct Findings {
  bool anyInvalid = false;    // some bag was checked and is not valid
  bool anyUnchecked = false;  // some path could not be checked at all
};

// Where a bag's bytes are: the path given, and the directory read when it
// is a directory.
struct BagPlace {
  std::string path;
  std::string dir;
};

// The bytes the progress line counts for a bag: the tar file's size, or
// the sizes of the files in a bag directory; 0 when that cannot be told.
int64_t bytesToCheck(const BagPlace& bag) {
  Result<fs::FileInfo> info = fs::Stat(bag.path);
  if (!info.ok()) {
    return 0;
  }
  if (!info->is_dir()) {
    return info->size;
  }
  int64_t total = 0;
  (void)fs::Walk(bag.dir, [&](const std::string&, const fs::FileInfo& entry) {
    if (entry.is_regular()) {
      total += entry.size;
    }
    return Error();
  });
  return total;
}

void printVerdict(const std::string& path, const Verdict& verdict) {
  if (verdict.valid) {
    std::cout << Sprintf("[PASS] %s is a valid Quarrow bag\n", path);
  } else {
    // Only the first line of a multi-line report is indented.
    std::cout << Sprintf("[FAIL] %s is not valid for the following reasons:\n", path);
    std::cout << "  " << verdict.reason << "\n";
  }
  std::cout.flush();
}

// The validators of `paths`, made in order up to the first that cannot be
// made; *notMade then holds the message for that one.
std::vector<Validator> makeValidators(const std::vector<std::string>& paths,
                                      std::optional<std::string>* notMade) {
  std::vector<Validator> validators;
  for (const std::string& path : paths) {
    Result<Validator> validator = NewValidator(path);
    if (!validator.ok()) {
      *notMade = Sprintf("Error creating validator for %s: %s\n", path,
                         validator.error().message());
      break;
    }
    validator->Strict = strict;
    validators.push_back(std::move(validator).value());
  }
  return validators;
}

// Validates the bags on up to `jobs` threads and prints each verdict in
// order. An interrupt ends the program once every bag being checked has
// stopped.
Findings validateAll(const std::vector<std::string>& paths, std::vector<Validator>& validators) {
  const size_t count = validators.size();
  std::vector<BagPlace> places;  // for the progress line, while validators work
  for (const Validator& validator : validators) {
    places.push_back({validator.PathToFile, validator.UntarredDir()});
  }
  // Each bag's own worker threads share the cores with the other bags.
  SetConcurrentTasks(std::min(count, static_cast<size_t>(jobs)));
  std::vector<Verdict> verdicts(count);
  std::unique_ptr<progress::Counter[]> checked(new progress::Counter[count]);
  progress::Line line;
  const bool showProgress = progress::Wanted();
  Findings found;
  RunInOrder(
      count, static_cast<size_t>(jobs),
      [&](size_t i) {
        if (Interrupted()) {
          return;  // no further bag is started
        }
        progress::CountOn counting(&checked[i]);
        verdicts[i].valid = validators[i].IsValid();
        verdicts[i].unchecked =
            !verdicts[i].valid && validators[i].FailureKind == ErrorKind::kUnreadable;
        verdicts[i].reason = std::move(validators[i].ErrorMessage);
        validators[i] = Validator();  // its records are not needed any more
      },
      [&](size_t i) {
        line.Hide();
        // An interrupted check gives no verdict; its unpacked bag is gone.
        if (Interrupted()) {
          return false;
        }
        printVerdict(paths[i], verdicts[i]);
        found.anyUnchecked = found.anyUnchecked || verdicts[i].unchecked;
        found.anyInvalid = found.anyInvalid || (!verdicts[i].valid && !verdicts[i].unchecked);
        verdicts[i] = Verdict();
        return true;
      },
      [&](size_t i) {
        if (showProgress) {
          line.Show(paths[i], &checked[i], bytesToCheck(places[i]));
        }
      });
  line.Hide();
  if (Interrupted()) {
    ExitInterrupted();
  }
  return found;
}

int run(const std::vector<std::string>& argv) {
  std::vector<std::string> paths;
  if (std::optional<int> status = validateCommandLine(argv, &paths)) {
    return *status;
  }
  std::optional<std::string> notMade;
  std::vector<Validator> validators = makeValidators(paths, &notMade);
  const Findings found = validateAll(paths, validators);
  if (notMade) {
    std::cerr << *notMade;
    return kExitFailure;
  }
  if (found.anyInvalid || found.anyUnchecked) {
    std::cout << "\n";
    printSpecUrl();
    return found.anyInvalid ? kExitFailure : kExitUnchecked;
  }
  return kExitOk;
}

}  // namespace
}  // namespace qrw::apps

int main(int argc, char** argv) {
  // A bag of a million files grows its tables and lists by doubling. Blocks
  // of 4 MiB and more come from the system and go back to it when freed,
  // instead of leaving resident holes in the heap (a third more memory at
  // that size); the heap is trimmed only past 32 MiB free, so that the
  // small blocks of each file are not given back and faulted in again.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  qrw::InstallInterruptCleanup();
  int status = qrw::apps::run(qrw::apps::Arguments(argc, argv));
  std::cout.flush();
  std::cerr.flush();
  return status;
}
