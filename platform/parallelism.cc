#include "platform/parallelism.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qrw {
namespace {

std::atomic<size_t> concurrentTasks{1};

}  // namespace

// The floor of 1 keeps ThreadsPerTask from dividing by zero.
void SetConcurrentTasks(size_t tasks) { concurrentTasks.store(std::max<size_t>(tasks, 1)); }

size_t ThreadsPerTask() {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::max<size_t>(cores / concurrentTasks.load(), 1);
}

void UsePrivateFileTable() {
#if !defined(__SANITIZE_THREAD__)
  (void)::unshare(CLONE_FILES);
#endif
  // Under ThreadSanitizer the table stays shared: it follows descriptors as
  // one table, and numbers reused in the private tables would read as races.
}

}  // namespace qrw
