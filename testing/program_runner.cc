/*
 * Three ways of running a child share Spawn and differ in where its output goes. RunProgram
 * captures both streams in files and waits without a time limit. RunProgramOnTerminal puts
 * standard error on a terminal, which it must keep reading while the child runs. RunningProgram
 * keeps the child alive between calls, with its output on a pipe, and records in reaped_ and
 * status_ that the child has been collected, so that its process id is not used again afterwards.
 */
#include "testing/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include "testing/pseudo_terminal.h"

namespace qrw::apps::testing {
namespace {

// A temporary file that the child writes one of its streams into; reading
// it back afterwards avoids the deadlock of two pipes filled at once.
class CaptureFile {
 public:
  CaptureFile() {
    char tmpl[] = "/tmp/qrw-capture-XXXXXX";
    fd_ = mkstemp(tmpl);
    // Copied after mkstemp, which writes the real name over the X's.
    path_ = tmpl;
  }
  ~CaptureFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string Contents() const {
    // Opens the file anew by its path. The child shares the file offset of fd_, which its writes
    // have moved forward.
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The argument and environment vectors of posix_spawn.
struct SpawnVectors {
  SpawnVectors(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
    argv_text.push_back(binary);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Pointers are taken once all the strings are in place, since a growing vector moves its
    // strings and would leave earlier pointers dangling. They point into this object, so it must
    // outlive the spawn call and not be copied. Arguments {"-v"} give {binary, "-v", nullptr}.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
};

// Starts the binary with standard input from /dev/null, standard output on
// out_fd and standard error on err_fd (/dev/null when -1), in cwd unless it is
// empty; posix_spawn's result.
int Spawn(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd, int out_fd,
          int err_fd, pid_t* pid) {
  SpawnVectors vectors(binary, args, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 stays open across exec even when out_fd itself is marked close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!cwd.empty()) {
    // Runs in the child before exec, so a relative binary path is looked up from cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  // Takes a path and does not search PATH. Failure comes back as an error number, not through
  // errno.
  int rc = posix_spawn(pid, binary.c_str(), &actions, nullptr, vectors.argv.data(),
                       vectors.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

RunningProgram::RunningProgram(const std::string& binary, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& cwd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  pid_t pid = 0;
  // If the spawn fails, pid_ stays -1: Running is then false and Wait returns -1.
  if (Spawn(binary, args, env, cwd, fds[1], -1, &pid) == 0) {
    pid_ = pid;
  }
  ::close(fds[1]);
  // The parent's write end has to be closed by now, or reads would not reach the end of the output
  // when the child exits.
  out_fd_ = fds[0];
}

RunningProgram::~RunningProgram() {
  // The check on pid_ matters: kill with -1 would signal every process the test may signal.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(10);
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
  }
}

std::string RunningProgram::ReadUntil(const std::string& text, double seconds) {
  auto start = std::chrono::steady_clock::now();
  // The search covers output from earlier calls too, so text that has already come returns at once
  // without reading more.
  while ((text.empty() || out_.find(text) == std::string::npos) && SecondsSince(start) < seconds) {
    pollfd p{out_fd_, POLLIN, 0};
    // Short polls let the time limit be checked about every 50 ms while the program is silent.
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out_.append(buf, static_cast<size_t>(n));
  }
  return out_;
}

bool RunningProgram::Running() {
  if (pid_ <= 0 || reaped_) {
    return false;
  }
  int wstatus = 0;
  // Collecting the child frees its process id for reuse, so reaped_ stops later waits and signals
  // from reaching some other process. Exit status 3 is kept as 3, and death by a signal as -1.
  if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  return !reaped_;
}

void RunningProgram::Signal(int signo) {
  // A child that has exited but is not yet collected still holds its id, so the id can't have
  // passed to another process between this check and the kill.
  if (Running()) {
    ::kill(pid_, signo);
  }
}

int RunningProgram::Wait(double seconds) {
  auto start = std::chrono::steady_clock::now();
  while (Running() && SecondsSince(start) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Looks once more after the limit, so a program that ended during the last sleep keeps its real
  // status. The status is stored, and further calls return it again.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    reaped_ = true;
    status_ = -1;
  }
  return status_;
}

ProgramOutput RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd) {
  ProgramOutput result;
  CaptureFile out;
  CaptureFile err;

  pid_t pid = 0;
  int rc = Spawn(binary, args, env, cwd, out.fd(), err.fd(), &pid);
  if (rc != 0) {
    // A failed start leaves status at -1 and puts the reason in err, where a failing test can show
    // it.
    result.err = "posix_spawn " + binary + " failed: " + std::to_string(rc);
    return result;
  }
  int wstatus = 0;
  // A signal handled by the test can interrupt the wait, which is then repeated.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  // Read after the child has ended, so that what it wrote is complete.
  result.out = out.Contents();
  result.err = err.Contents();
  return result;
}

ProgramOutput RunProgramOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const std::string& cwd) {
  ProgramOutput result;
  CaptureFile out;
  qrw::testing::PseudoTerminal tty;
  pid_t pid = 0;
  int rc = Spawn(binary, args, env, cwd, out.fd(), tty.slave(), &pid);
  // The child has its own copy of this end. As long as the test held one too, the terminal would
  // not look closed after the child's exit.
  tty.CloseSlave();
  if (rc != 0) {
    result.err = "posix_spawn " + binary + " failed: " + std::to_string(rc);
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  int wstatus = 0;
  bool ended = false;
  // The terminal is read between checks because its buffer is small: a child blocked on a full one
  // would not exit. Standard output goes to a file and needs no such reading.
  while (!ended && SecondsSince(start) < 30) {
    (void)tty.ReadUntil("", std::chrono::milliseconds(50));
    ended = ::waitpid(pid, &wstatus, WNOHANG) == pid;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  // A child killed at the time limit keeps status -1, whatever the second waitpid reports.
  if (ended && WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  result.out = out.Contents();
  // One more read picks up what was written between the last read and the exit.
  result.err = tty.ReadUntil("", std::chrono::milliseconds(50));
  return result;
}

}  // namespace qrw::apps::testing
