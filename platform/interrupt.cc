#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs.h"

namespace qrw {
namespace {

std::mutex registry_mutex;
std::multiset<std::string>& Registry() {
  static auto* dirs = new std::multiset<std::string>;  // never destroyed: read at exit
  return *dirs;
}

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void WaitAndClean() {
  sigset_t set = InterruptSignals();
  int signo = 0;
  while (sigwait(&set, &signo) != 0) {
  }
  // Held to the end: no directory is registered or released any more.
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (const std::string& dir : Registry()) {
    // The main thread may still be writing into the tree while it goes;
    // a few rounds remove what it added meanwhile.
    for (int round = 0; round < 10; ++round) {
      (void)fs::RemoveAll(dir);
      Result<fs::FileInfo> left = fs::Lstat(dir);
      if (!left.ok() && fs::IsNotExist(left.error())) {
        break;
      }
    }
  }
  _exit(128 + signo);
}

}  // namespace

void InstallInterruptCleanup() {
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitAndClean).detach();
}

RemoveOnInterrupt::RemoveOnInterrupt(std::string dir) : dir_(std::move(dir)) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  Registry().insert(dir_);
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  Registry().erase(Registry().find(dir_));
}

}  // namespace qrw
