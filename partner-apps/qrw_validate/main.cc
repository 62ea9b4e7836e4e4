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
// Every argument is taken as a path, options included, with three
// exceptions: the arguments that the option parser took as --strict (check
// what BagIt itself requires, too), --jobs=N (validate up to N bags at once,
// their verdicts printed in argument order all the same) or --json (write
// the verdicts as JSON Lines instead, json_lines.h, and a summary object).
// Given more than one path, the run ends with a summary line on standard
// error: "3 bags: 2 valid, 1 invalid, 0 unreadable".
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

#include "core/validation/profilehints.h"
#include "core/validation/validator.h"
#include "partner-apps/common/json_lines.h"
#include "partner-apps/common/startup.h"
#include "platform/filepath.h"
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
// Set by the "strict", "jobs" and "json" options.
bool strict = false;
int64_t jobs = 1;
bool jsonLines = false;

// The options whose arguments are not taken as paths.
constexpr const char* kNotPaths[] = {"strict", "jobs", "json"};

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
  flags.BoolVar(&jsonLines, "json", false,
                "Write the verdicts as JSON Lines, one object per bag and a summary");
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
  std::string bag;         // the bag's name: the folder it is read from
  std::string reason;
  std::vector<std::string> warnings;  // the entries the tar reader skipped
  std::vector<std::string> hints;     // the report's lines of advice
  std::vector<std::string> advice;    // what to do, for standard error after the verdict
};

// The verdict of a validator that has run; takes its records.
Verdict verdictOf(Validator& validator, bool valid) {
  Verdict verdict;
  verdict.valid = valid;
  verdict.unchecked = !valid && validator.Failure.kind() == ErrorKind::kUnreadable;
  verdict.bag = filepath::Base(validator.UntarredDir());
  verdict.reason = std::move(validator.Failure).message();
  if (validator.TarResult) {
    verdict.warnings = std::move(validator.TarResult->Warnings);
  }
  if (validator.BagReadResult) {
    if (!valid) {
      verdict.advice = ProfileHints(*validator.BagReadResult);
    }
    verdict.hints = std::move(validator.BagReadResult->Hints);
  }
  return verdict;
}

// Exit status when no bag was found invalid but at least one path could not
// be checked at all.
constexpr int kExitUnchecked = 3;

// Writes the verdicts, as the fixed text or as JSON Lines, and counts them.
class Report {
 public:
  void Add(const std::string& path, const Verdict& verdict) {
    if (jsonLines) {
      writeObject(path, verdict);
    } else {
      printVerdict(path, verdict);
    }
    for (const std::string& line : verdict.advice) {
      std::cerr << line << "\n";
    }
    std::cerr.flush();
    (verdict.valid ? valid_ : verdict.unchecked ? unreadable_ : invalid_)++;
  }

  // After the last verdict, or after the first path that could not be
  // taken in (`notMade`): the profile reference or the summary object, and
  // for more than one path the summary line. Returns the exit status.
  int Finish(size_t paths, const Error& notMade) {
    if (notMade.failed()) {
      std::cerr << notMade.message() << "\n" << std::flush;
    }
    if (jsonLines) {
      json::Record summary = json::Record::Summary();
      summary.Number("valid", valid_).Number("invalid", invalid_).Number("unreadable", unreadable_);
      if (notMade.failed()) {
        summary.Failure(notMade);
      }
      writer_.Summary(std::move(summary));
    } else if (notMade.ok() && (invalid_ > 0 || unreadable_ > 0)) {
      std::cout << "\n";
      printSpecUrl();
    }
    if (notMade.ok() && paths > 1) {
      std::cerr << Sprintf("%d bags: %d valid, %d invalid, %d unreadable\n", paths, valid_,
                           invalid_, unreadable_)
                << std::flush;
    }
    if (notMade.failed() || invalid_ > 0) {
      return kExitFailure;
    }
    return unreadable_ > 0 ? kExitUnchecked : kExitOk;
  }

 private:
  static void printVerdict(const std::string& path, const Verdict& verdict) {
    if (verdict.valid) {
      std::cout << Sprintf("[PASS] %s is a valid Quarrow bag\n", path);
    } else if (verdict.unchecked) {
      // Nothing of the bag was judged: the path itself failed.
      std::cout << Sprintf("[FAIL] %s could not be read: %s\n", path, verdict.reason);
    } else {
      // Only the first line of a multi-line report is indented.
      std::cout << Sprintf("[FAIL] %s is not valid for the following reasons:\n", path);
      std::cout << "  " << verdict.reason << "\n";
    }
    std::cout.flush();
  }

  // The error message of a failed bag: its reason, without the final line
  // feed; only the first line of a report longer than kWholeMessage bytes,
  // which "reasons" holds whole (it may run to hundreds of megabytes).
  static constexpr size_t kWholeMessage = 4096;
  static std::string messageOf(std::string_view reason) {
    if (reason.ends_with('\n')) {
      reason.remove_suffix(1);
    }
    return std::string(reason.size() <= kWholeMessage ? reason
                                                      : reason.substr(0, reason.find('\n')));
  }

  void writeObject(const std::string& path, const Verdict& verdict) {
    json::Record bag =
        json::Record::Item("bag", verdict.valid ? json::Status::kOk : json::Status::kFailed);
    bag.Text("path", path).Text("bag", verdict.bag);
    bag.Text("verdict", verdict.valid ? "valid" : verdict.unchecked ? "unreadable" : "invalid");
    bag.Lines("reasons", verdict.reason).Texts("warnings", verdict.warnings);
    std::vector<std::string> hints = verdict.hints;
    hints.insert(hints.end(), verdict.advice.begin(), verdict.advice.end());
    bag.Texts("hints", hints);
    if (!verdict.valid) {
      bag.Failure(Error::New(verdict.unchecked ? ErrorKind::kUnreadable : ErrorKind::kOther,
                             messageOf(verdict.reason)));
    }
    writer_.Item(bag);
  }

  json::Writer writer_{std::cout};
  int64_t valid_ = 0;
  int64_t invalid_ = 0;
  int64_t unreadable_ = 0;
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

// The validators of `paths`, made in order up to the first that cannot be
// made; *notMade then says why for that one.
std::vector<Validator> makeValidators(const std::vector<std::string>& paths, Error* notMade) {
  std::vector<Validator> validators;
  for (const std::string& path : paths) {
    Result<Validator> validator = NewValidator(path);
    if (!validator.ok()) {
      *notMade = Errorf("Error creating validator for %s: %s", path, validator.error().message());
      break;
    }
    validator->Strict = strict;
    validator->ReportOnlyInFailure = true;  // the reason is all that is printed
    validators.push_back(std::move(validator).value());
  }
  return validators;
}

// Validates the bags on up to `jobs` threads and reports each verdict in
// order. An interrupt ends the program once every bag being checked has
// stopped.
void validateAll(const std::vector<std::string>& paths, std::vector<Validator>& validators,
                 Report& report) {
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
  RunInOrder(
      count, static_cast<size_t>(jobs),
      [&](size_t i) {
        if (Interrupted()) {
          return;  // no further bag is started
        }
        progress::CountOn counting(&checked[i]);
        const bool valid = validators[i].IsValid();
        verdicts[i] = verdictOf(validators[i], valid);
        validators[i] = Validator();  // its records are not needed any more
      },
      [&](size_t i) {
        line.Hide();
        // An interrupted check gives no verdict; its unpacked bag is gone.
        if (Interrupted()) {
          return false;
        }
        report.Add(paths[i], verdicts[i]);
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
}

int run(const std::vector<std::string>& argv) {
  std::vector<std::string> paths;
  if (std::optional<int> status = validateCommandLine(argv, &paths)) {
    return *status;
  }
  Error notMade;
  std::vector<Validator> validators = makeValidators(paths, &notMade);
  Report report;
  validateAll(paths, validators, report);
  return report.Finish(paths.size(), notMade);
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
