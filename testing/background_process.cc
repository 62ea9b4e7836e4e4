/*
 * Starts a program in its own process group and polls its log file until a pattern shows that it
 * is ready. The child sends its output to that file, and the parent rereads it whole on each poll.
 * The object owns the process through pid_, so each way out of Start after the fork leaves it
 * either to the caller or to the destructor, unless it has already been reaped.
 */
#include "testing/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/filepath.h"
#include "platform/strformat.h"

namespace qrw::testing {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = filepath::Join(dir, name);
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env, const std::string& log_path,
    const std::string& ready, int timeout_ms) {
  std::unique_ptr<BackgroundProcess> proc(new BackgroundProcess);
  proc->log_path_ = log_path;
  // execvp takes mutable char pointers, so the arguments are copied; cargs points into args, which
  // must not change afterwards.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (std::string& a : args) {
    cargs.push_back(a.data());
  }
  cargs.push_back(nullptr);

  // Taken before the fork so that the child can tell whether its parent died before the death
  // signal was set up; that signal would then never come.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    return ErrnoError("fork", "", errno);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    for (const auto& [name, value] : env) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  proc->pid_ = pid;

  const std::regex pattern(ready);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = proc->Log();
    // The match refers into log, so its groups are copied out as strings.
    std::smatch m;
    if (std::regex_search(log, m, pattern)) {
      proc->match_ = m.size() > 1 ? m[1].str() : m[0].str();
      for (size_t i = 1; i < m.size(); ++i) {
        proc->groups_.push_back(m[i].str());
      }
      return proc;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Already reaped, so the destructor must not signal or wait for this pid.
      proc->pid_ = -1;
      return Errorf("%s exited before it was ready: %s", argv[0], log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Returning destroys proc, whose destructor stops the process.
  return Errorf("%s was not ready within %d ms: %s", argv[0], timeout_ms, proc->Log());
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(-pid_, SIGTERM);
  int status = 0;
  // 250 waits of 20 ms give it about five seconds to end before SIGKILL.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string BackgroundProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qrw::testing
