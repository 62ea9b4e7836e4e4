/*
 * Pool threads claim task numbers from a shared counter, while the calling thread waits on one
 * flag per task and hands results on in number order. RunInOrder wraps its task for RunInOrderOn,
 * which uses RunSerially for at most one worker or an empty pool, and Work on several threads
 * otherwise. The threads refer to the caller's locals, so they are joined before those go away.
 */
#include "platform/ordered_run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qrw {
namespace {

using WorkerTask = std::function<void(size_t worker, size_t i)>;

bool RunSerially(size_t count, const WorkerTask& task,
                 const std::function<bool(size_t)>& deliver,
                 const std::function<void(size_t)>& awaiting) {
  for (size_t i = 0; i < count; ++i) {
    if (awaiting) {
      awaiting(i);
    }
    task(0, i);
    if (!deliver(i)) {
      return false;
    }
  }
  return true;
}

// What the workers and the delivering thread share; every field is guarded
// by `mutex`.
struct Shared {
  std::mutex mutex;
  std::condition_variable done_changed;
  std::vector<char> done;  // one flag a task, set under the mutex
  size_t next_task = 0;
  bool stop = false;
};

void Work(Shared& shared, size_t worker, const WorkerTask& task) {
  std::unique_lock<std::mutex> lock(shared.mutex);
  // The stop check and the claim share one hold of the mutex, so no number is taken twice or after
  // a stop.
  while (!shared.stop && shared.next_task < shared.done.size()) {
    const size_t i = shared.next_task++;
    lock.unlock();
    task(worker, i);
    lock.lock();
    // Set only after relocking: the mutex is what makes the task's writes visible to the
    // delivering thread.
    shared.done[i] = 1;
    shared.done_changed.notify_all();
  }
}

// Starts work(w) for w in [0, workers) on threads of their own, as many as
// can be started.
std::vector<std::thread> StartThreads(size_t workers, const std::function<void(size_t)>& work) {
  std::vector<std::thread> pool;
  try {
    while (pool.size() < workers) {
      // The size is read before the vector grows, so the first thread gets 0.
      pool.emplace_back(work, pool.size());
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones running share the work.
  }
  return pool;
}

void JoinAll(std::vector<std::thread>& pool) {
  for (std::thread& t : pool) {
    t.join();
  }
}

}  // namespace

WorkerThreads::~WorkerThreads() { Join(); }

size_t WorkerThreads::Start(size_t workers, const std::function<void(size_t)>& work) {
  // Assigning over threads still joinable would terminate the process.
  threads_ = StartThreads(workers, work);
  return threads_.size();
}

void WorkerThreads::Join() {
  JoinAll(threads_);
  // Emptied so that the destructor after an explicit Join finds nothing to join twice.
  threads_.clear();
}

void RunWorkers(size_t workers, const std::function<void(size_t)>& work,
                const std::function<void()>& meanwhile) {
  std::vector<std::thread> pool = StartThreads(workers, work);
  if (pool.empty() && workers > 0) {
    work(0);
  }
  if (meanwhile) {
    meanwhile();
  }
  JoinAll(pool);
}

bool RunInOrder(size_t count, size_t workers, const std::function<void(size_t)>& task,
                const std::function<bool(size_t)>& deliver,
                const std::function<void(size_t)>& awaiting) {
  return RunInOrderOn(
      count, workers, [&task](size_t, size_t i) { task(i); }, deliver, awaiting);
}

bool RunInOrderOn(size_t count, size_t workers, const WorkerTask& task,
                  const std::function<bool(size_t)>& deliver,
                  const std::function<void(size_t)>& awaiting) {
  // With 3 tasks and 8 workers, 3 threads start; with no tasks, the serial path returns true at
  // once.
  workers = std::min(workers, count);
  if (workers <= 1) {
    return RunSerially(count, task, deliver, awaiting);
  }
  Shared shared;
  shared.done.assign(count, 0);
  std::vector<std::thread> pool =
      StartThreads(workers, [&shared, &task](size_t w) { Work(shared, w, task); });
  if (pool.empty()) {
    return RunSerially(count, task, deliver, awaiting);
  }
  bool completed = true;
  for (size_t i = 0; i < count && completed; ++i) {
    if (awaiting) {
      awaiting(i);
    }
    std::unique_lock<std::mutex> lock(shared.mutex);
    // The flag is tested before sleeping, so a task finished earlier is not missed.
    shared.done_changed.wait(lock, [&] { return shared.done[i] != 0; });
    lock.unlock();
    if (!deliver(i)) {
      completed = false;
      // Released at the end of this iteration, before JoinAll, since workers need the mutex to
      // finish.
      lock.lock();
      shared.stop = true;
    }
  }
  JoinAll(pool);
  return completed;
}

}  // namespace qrw
