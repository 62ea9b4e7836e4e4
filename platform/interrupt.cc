#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

std::atomic<int> first_signal{0};

std::mutex registry_mutex;
size_t next_action_id = 0;
std::map<size_t, std::function<void()>>& Registry() {
  static auto* actions = new std::map<size_t, std::function<void()>>;  // read at exit
  return *actions;
}

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for one of the signals, for at most `seconds` when not negative;
// 0 when the time passed.
int WaitForSignal(int seconds) {
  sigset_t set = InterruptSignals();
  if (seconds < 0) {
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    return signo;
  }
  timespec limit{seconds, 0};
  while (true) {
    int signo = sigtimedwait(&set, nullptr, &limit);
    if (signo > 0) {
      return signo;
    }
    if (errno == EAGAIN) {
      return 0;
    }
  }
}

[[noreturn]] void WaitAndClean() {
  first_signal.store(WaitForSignal(-1));
  // The main thread normally stops its work and ends the process itself; a
  // second signal, or a main thread that never gets there, forces the end.
  (void)WaitForSignal(kForcedExitAfterSeconds);
  // Held to the end: no action is registered or released any more.
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (auto& [id, action] : Registry()) {
    action();
  }
  ExitInterrupted();
}

void RemoveTree(const std::string& dir) {
  // On a forced exit the main thread may still be writing into the tree; a
  // few rounds remove what it added meanwhile.
  for (int round = 0; round < 10; ++round) {
    (void)fs::RemoveAll(dir);
    Result<fs::FileInfo> left = fs::Lstat(dir);
    if (!left.ok() && fs::IsNotExist(left.error())) {
      break;
    }
  }
}

}  // namespace

void InstallInterruptCleanup() {
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitAndClean).detach();
}

int InterruptSignal() { return first_signal.load(std::memory_order_relaxed); }

Error InterruptedError() {
  return Errorf("interrupted by signal %d", InterruptSignal()).WithKind(ErrorKind::kInterrupted);
}

void ExitInterrupted() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(128 + InterruptSignal());
}

OnInterrupt::OnInterrupt(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  id_ = next_action_id++;
  Registry().emplace(id_, std::move(action));
}

OnInterrupt::~OnInterrupt() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  Registry().erase(id_);
}

RemoveOnInterrupt::RemoveOnInterrupt(std::string dir)
    : action_([dir = std::move(dir)] { RemoveTree(dir); }) {}

}  // namespace qrw
