// A pseudo-terminal for tests of what a program shows on a terminal only:
// the test hands out the terminal side (slave()) as a file descriptor and
// reads what was written to it from the other side.
//
//   PseudoTerminal tty;
//   DrawSomething(tty.slave());
//   std::string shown = tty.ReadUntil("\033[K", std::chrono::seconds(5));
#ifndef QRW_TESTING_PSEUDO_TERMINAL_H_
#define QRW_TESTING_PSEUDO_TERMINAL_H_

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace qrw::testing {

class PseudoTerminal {
 public:
  PseudoTerminal() {
    termios raw{};
    cfmakeraw(&raw);  // no echo, no line-feed translation
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 24;
    if (openpty(&master_, &slave_, nullptr, &raw, &size) != 0) {
      throw std::runtime_error("openpty failed");
    }
  }
  ~PseudoTerminal() {
    CloseSlave();
    close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int slave() const { return slave_; }
  // Closes the terminal side here (a child process keeps its copy).
  void CloseSlave() {
    if (slave_ >= 0) {
      close(slave_);
      slave_ = -1;
    }
  }

  // Everything written so far and until `wanted` has come (when not empty)
  // or `limit` has passed, whichever is first.
  std::string ReadUntil(const std::string& wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (!wanted.empty() && read_.find(wanted) != std::string::npos)) {
        break;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        break;  // the last terminal side closed
      }
      read_.append(buf, static_cast<size_t>(n));
    }
    return read_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string read_;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_PSEUDO_TERMINAL_H_
