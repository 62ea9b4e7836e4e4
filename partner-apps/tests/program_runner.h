// Runs a program binary as a child process with a controlled environment and
// collects what it wrote to standard output and standard error and its exit
// status. Used by the end-to-end tests of the storage programs.
#ifndef QRW_PARTNER_APPS_TESTS_PROGRAM_RUNNER_H_
#define QRW_PARTNER_APPS_TESTS_PROGRAM_RUNNER_H_

#include <map>
#include <string>
#include <vector>

namespace qrw::apps::testing {

struct ProgramOutput {
  std::string out;   // standard output
  std::string err;   // standard error
  int status = -1;   // exit status; -1 when the child did not exit normally
};

// Runs `binary` with `args` (argv[0] is the binary's path), the environment
// being exactly `env`, in the working directory `cwd` (empty: the current
// one). Standard input is /dev/null.
ProgramOutput RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& cwd = "");

}  // namespace qrw::apps::testing

#endif  // QRW_PARTNER_APPS_TESTS_PROGRAM_RUNNER_H_
