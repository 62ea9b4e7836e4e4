/*
 * Starts a binary with posix_spawn, waits for it to end and returns its exit status with both
 * output streams. Each stream goes to its own temporary file, which is read back only after the
 * child has been reaped. When the spawn itself fails, the reason goes into the error text and the
 * status stays -1.
 */
#include "partner-apps/tests/program_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace qrw::apps::testing {
namespace {

// A temporary file that the child writes one of its streams into; reading
// it back afterwards avoids the deadlock of two pipes filled at once.
class CaptureFile {
 public:
  CaptureFile() {
    char tmpl[] = "/tmp/qrw-capture-XXXXXX";
    // mkstemp overwrites the X's in place, so the template must be a writable array and the path
    // is copied only afterwards.
    fd_ = mkstemp(tmpl);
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
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

ProgramOutput RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd) {
  ProgramOutput result;
  CaptureFile out;
  CaptureFile err;

  std::vector<std::string> argv_text;
  argv_text.push_back(binary);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not grow or change from here until the spawn.
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) {
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc is reported rather than errno.
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = "posix_spawn " + binary + " failed: " + std::to_string(rc);
    return result;
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal skips this and keeps status -1, but its output is still collected.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  result.out = out.Contents();
  result.err = err.Contents();
  return result;
}

}  // namespace qrw::apps::testing
