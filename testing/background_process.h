// A server program that a test runs in the background: started in its own
// process group with its output in a log file, waited for until its log
// shows that it listens, and stopped (the whole group) when the object goes.
// It dies with the test process.
//
//   auto proc = BackgroundProcess::Start({"openssl", "s_server", ...}, {}, log_path,
//                                        "ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
//   int port = std::stoi((*proc)->match());
#ifndef QRW_TESTING_BACKGROUND_PROCESS_H_
#define QRW_TESTING_BACKGROUND_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qrw::testing {

class BackgroundProcess {
 public:
  // Runs argv (looked up on PATH) with the extra environment variables, and
  // waits up to `timeout_ms` until the log matches `ready` (an ECMAScript
  // regular expression whose first group, if any, match() gives, and all of
  // whose groups groups() gives).
  static Result<std::unique_ptr<BackgroundProcess>> Start(
      const std::vector<std::string>& argv,
      const std::vector<std::pair<std::string, std::string>>& env, const std::string& log_path,
      const std::string& ready, int timeout_ms = 30000);

  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  const std::string& match() const { return match_; }
  const std::vector<std::string>& groups() const { return groups_; }
  // Everything the process has written so far.
  std::string Log() const;

 private:
  BackgroundProcess() = default;

  pid_t pid_ = -1;
  std::string log_path_;
  std::string match_;
  std::vector<std::string> groups_;
};

// The full path of `name` on PATH, or "" when it is not there.
std::string FindProgram(const std::string& name);

}  // namespace qrw::testing

#endif  // QRW_TESTING_BACKGROUND_PROCESS_H_
