// Interrupts (SIGINT, SIGTERM, SIGHUP) of a running program.
//
// InstallInterruptCleanup() is called once, first thing in main, before any
// other thread exists: it blocks the three signals in the process's threads
// and starts one thread that waits for them. When one arrives:
//   1. InterruptSignal() returns its number from then on. Work in progress
//      (unpacking, copying, a transfer) checks Interrupted() at each step and
//      stops with InterruptedError(); the main thread then cleans up after
//      itself (removes its temporary files, aborts an upload in progress) and
//      ends with ExitInterrupted().
//   2. Should the main thread not end by itself (a second signal, or
//      kForcedExitAfterSeconds passing), the waiting thread runs every
//      registered OnInterrupt action and ends the process itself.
// Either way the status is 128 + the number of the first signal, as a shell
// reports a process ended by that signal.
//
// Cleaning up on the main thread, after the work has stopped, is what keeps
// a removal from racing with the unpacking or writing that it removes.
//
// Without InstallInterruptCleanup nothing is registered and the signals keep
// their usual effect.
#ifndef QRW_PLATFORM_INTERRUPT_H_
#define QRW_PLATFORM_INTERRUPT_H_

#include <functional>
#include <string>

#include "platform/error.h"

namespace qrw {

inline constexpr int kForcedExitAfterSeconds = 30;

void InstallInterruptCleanup();

// 0 until one of the signals has arrived, then its number.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }

// "interrupted by signal N", of kind kInterrupted.
Error InterruptedError();

// Flushes standard output and error and ends the process with status
// 128 + InterruptSignal().
[[noreturn]] void ExitInterrupted();

// Registers an action for its lifetime, run by the waiting thread only on
// the forced exit of point 2 above.
class OnInterrupt {
 public:
  explicit OnInterrupt(std::function<void()> action);
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;

 private:
  size_t id_;
};

// Removes the directory tree on the forced exit.
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(std::string dir);

 private:
  OnInterrupt action_;
};

}  // namespace qrw

#endif  // QRW_PLATFORM_INTERRUPT_H_
