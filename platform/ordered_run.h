// Runs numbered tasks on a few threads while their results are taken up in
// number order, as a serial loop would take them.
//
//   std::vector<Verdict> verdicts(paths.size());
//   RunInOrder(paths.size(), jobs,
//              [&](size_t i) { verdicts[i] = Check(paths[i]); },   // any thread
//              [&](size_t i) { Print(verdicts[i]); return true; });  // this thread
//
// `task(i)` runs once for every i in [0, count) on one of up to `workers`
// threads; it must only touch what belongs to task i. `deliver(i)` runs on
// the calling thread, for i = 0, 1, 2, ... in order, as soon as task i is
// done; whatever task i wrote is visible to it. When `deliver` returns
// false, no further task is started, the tasks already running are waited
// for, and RunInOrder returns false. `awaiting(i)` (optional) runs on the
// calling thread when it starts to wait for task i (in the serial case just
// before it runs task i), before deliver(i).
//
// With one worker (or when no thread can be started) everything runs on the
// calling thread: task 0, deliver 0, task 1, and so on.
//
// RunInOrderOn is the same with `task(w, i)` told which worker w in
// [0, workers) runs it (0 on the calling thread), for tasks that each need
// a worker's own resource, such as a connection: no two tasks run on the
// same w at once.
//
// RunWorkers is the pool beneath: `work(w)` runs for w in [0, workers) on a
// thread of its own each, while `meanwhile` (optional) runs on the calling
// thread; it returns once all are done. Each `work` is to take its tasks
// from a queue it shares with the others until none is left, so a thread
// that cannot be started is simply left out and the ones that run take
// every task. When none can be started, work(0) runs on the calling thread
// before `meanwhile`.
//
// WorkerThreads is that pool for an owner whose tasks come while it goes on,
// rather than within one call (the hash workers of a tar read): Start runs
// work(w) for w in [0, workers) on threads of their own, as many as can be
// started, and says how many run; the owner tells them through its queue
// when to return, and Join (or the destructor) waits for them. When none
// can be started, the owner does the work on its own thread.
#ifndef QRW_PLATFORM_ORDERED_RUN_H_
#define QRW_PLATFORM_ORDERED_RUN_H_

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace qrw {

bool RunInOrder(size_t count, size_t workers, const std::function<void(size_t)>& task,
                const std::function<bool(size_t)>& deliver,
                const std::function<void(size_t)>& awaiting = nullptr);
bool RunInOrderOn(size_t count, size_t workers,
                  const std::function<void(size_t worker, size_t i)>& task,
                  const std::function<bool(size_t)>& deliver,
                  const std::function<void(size_t)>& awaiting = nullptr);

void RunWorkers(size_t workers, const std::function<void(size_t)>& work,
                const std::function<void()>& meanwhile = nullptr);

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();  // joins
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Once, while none runs; returns size().
  size_t Start(size_t workers, const std::function<void(size_t)>& work);
  void Join();
  // How many threads run (0 before Start, and after Join).
  size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace qrw

#endif  // QRW_PLATFORM_ORDERED_RUN_H_
