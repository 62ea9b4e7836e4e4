// Runs a program binary as a child process with a controlled environment and
// collects what it wrote to standard output and standard error and its exit
// status. Used by the end-to-end tests of the storage programs.
#ifndef QRW_TESTING_PROGRAM_RUNNER_H_
#define QRW_TESTING_PROGRAM_RUNNER_H_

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

// As RunProgram, with standard error on a pseudo-terminal of the test's own
// (100 columns): `err` is everything the program showed on it. Bounded to
// 30 seconds, after which the program is killed.
ProgramOutput RunProgramOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const std::string& cwd = "");

// A program binary started with its standard output on a pipe, for tests of
// what shows while it runs (lines written at once, an interrupt). Standard
// error goes to /dev/null. The destructor kills a program still running.
class RunningProgram {
 public:
  RunningProgram(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads standard output until `text` has come (an empty one: until its
  // end) or `seconds` have passed; returns everything read so far.
  std::string ReadUntil(const std::string& text, double seconds);
  bool Running();
  void Signal(int signo);
  // The program's process id, for a look at /proc/<pid>.
  int pid() const { return pid_; }
  // Waits up to `seconds` for the program to end: its exit status, or -1
  // when it had not ended (it is killed then) or ended by a signal.
  int Wait(double seconds);

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_;
};

}  // namespace qrw::apps::testing

#endif  // QRW_TESTING_PROGRAM_RUNNER_H_
