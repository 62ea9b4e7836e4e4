// Start-up operations and texts shared by the five programs, and the start-up
// frame of the four storage programs: the common options, the version banner,
// the default configuration file, the check that names were given, the
// program's own option checks, and the exit status of every way a program can
// stop before or after its work.
//
// Exit statuses: 0 for version and help and for work that fully succeeded;
// 1 for missing names, a refused option value, no configuration file, a
// "[FATAL] " start-up failure and work in which anything failed; 2 for an
// option parse error (and "-h") and for an argument given to a program that
// takes none.
#ifndef QRW_PARTNER_APPS_COMMON_STARTUP_H_
#define QRW_PARTNER_APPS_COMMON_STARTUP_H_

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/flags.h"

namespace qrw::apps {

// The version of the tools, "1.03": the project's version, set by the build.
extern const char* const kVersion;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitParseError = 2;

// The help text about the configuration file, printed after each storage
// program's usage text. Begins with an empty line.
extern const char* const kConfigHelp;

// The line that introduces the web address of the published Quarrow BagIt
// profile, wherever the programs refer users to it.
extern const char* const kProfileReferenceLine;

// An empty line, kProfileReferenceLine and the profile's web address (no
// final line feed).
extern const char* const kBagSpecMessage;

// The web address of the published Quarrow BagIt profile (a build setting).
extern const char* const kBagSpecUrl;

// The two lines kProfileReferenceLine and the profile's address.
void PrintSpecUrl(std::ostream& out);

// "<name> Version <kVersion>" and the maker line.
void PrintVersion(std::ostream& out, std::string_view name);

// The home directory joined with ".quarrow_partner.conf".
Result<std::string> DefaultConfigFile();

// What a storage program tells the frame about itself.
struct StorageProgram {
  std::string name;  // "qrw_upload", shown in the version banner
  // Written when the command line holds no argument at all; empty for a
  // program that needs no names (qrw_list).
  std::string request_for_names;
  // False for a program that works on no names (qrw_list): a positional
  // argument is then refused, as a mistyped option would be, instead of
  // being ignored.
  bool takes_names = true;
  // Declares the program's own options on the parser.
  std::function<void(FlagSet&)> declare_options;
  // Writes the program's usage text, ConfigHelp and, for the upload program,
  // the profile reference.
  std::function<void(std::ostream&)> print_usage;
  // The program's own option checks, run after the argument check: a message
  // to write when a check fails.
  std::function<std::optional<std::string>()> check_options;
  // The program's --json option, when it has one (declared by
  // declare_options). When it is on, what the frame writes on `out` after
  // the parse, but the version and the help, goes to `err` instead, so that
  // standard output holds nothing but the program's JSON Lines.
  const bool* json_output = nullptr;
};

// The outcome of a successful start-up.
struct CommandLine {
  std::string config_file;
  std::vector<std::string> names;  // the positional arguments
};

// Runs the start-up sequence over `argv` (program path first): parse, version,
// help, configuration file search, argument check, the program's checks.
// Returns the exit status when the program must end here, otherwise the
// command line to work on.
// A positional argument to a program that takes none is reported on `err`
// with the usage, status 2. When no configuration file is given and the
// default one is missing, a line on `err` says so, with the path looked for,
// before the version and usage on `out`.
std::variant<int, CommandLine> ParseStorageCommandLine(const StorageProgram& program,
                                                       const std::vector<std::string>& argv,
                                                       std::ostream& out, std::ostream& err);

// Writes "[FATAL] <message>\n" for a failure to build the partner S3 client
// and returns the status to end with.
int ReportFatal(std::ostream& out, const Error& err);

// The status of a run whose work all succeeded or not.
inline int WorkStatus(bool all_succeeded) { return all_succeeded ? kExitOk : kExitFailure; }

// Collects argv into a vector.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace qrw::apps

#endif  // QRW_PARTNER_APPS_COMMON_STARTUP_H_
