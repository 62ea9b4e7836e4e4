// Removal of a program's temporary directories when it is interrupted.
//
// InstallInterruptCleanup() is called once, first thing in main, before any
// other thread exists: it blocks SIGINT, SIGTERM and SIGHUP in the process's
// threads and starts one thread that waits for them. When one arrives, that
// thread removes every directory registered at that moment and ends the
// process with status 128 + the signal number, as a shell reports a process
// ended by the signal.
//
// A RemoveOnInterrupt registers a directory for its lifetime. Without
// InstallInterruptCleanup it does nothing: signals keep their usual effect.
#ifndef QRW_PLATFORM_INTERRUPT_H_
#define QRW_PLATFORM_INTERRUPT_H_

#include <string>

namespace qrw {

void InstallInterruptCleanup();

class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(std::string dir);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  std::string dir_;
};

}  // namespace qrw

#endif  // QRW_PLATFORM_INTERRUPT_H_
