/*
 * Divides the hardware threads by a process-wide task count, rounding down: 8 cores give 3 tasks 2
 * threads each.
 */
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

void UsePrivateFileTable() { (void)::unshare(CLONE_FILES); }

}  // namespace qrw
