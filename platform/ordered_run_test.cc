#include "platform/ordered_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrw {
namespace {

using namespace std::chrono_literals;

// Later tasks finish first, yet every result is delivered in order, and
// task 0 can only finish because task 1 runs beside it.
TEST(RunInOrderTest, DeliversInOrderWhileTasksRunTogether) {
  constexpr size_t kCount = 12;
  std::vector<int> results(kCount, -1);
  std::atomic<bool> secondStarted{false};
  std::vector<std::string> calls;  // calling thread only
  bool waitedTooLong = false;
  const bool completed = RunInOrder(
      kCount, 4,
      [&](size_t i) {
        if (i == 0) {
          auto deadline = std::chrono::steady_clock::now() + 10s;
          while (!secondStarted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
          }
          waitedTooLong = !secondStarted;
        }
        if (i == 1) {
          secondStarted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kCount - i));
        results[i] = static_cast<int>(i * i);
      },
      [&](size_t i) {
        calls.push_back("deliver " + std::to_string(i) + "=" + std::to_string(results[i]));
        return true;
      },
      [&](size_t i) { calls.push_back("await " + std::to_string(i)); });
  EXPECT_TRUE(completed);
  EXPECT_FALSE(waitedTooLong);
  std::vector<std::string> expected;
  for (size_t i = 0; i < kCount; ++i) {
    expected.push_back("await " + std::to_string(i));
    expected.push_back("deliver " + std::to_string(i) + "=" + std::to_string(i * i));
  }
  EXPECT_EQ(calls, expected);
}

TEST(RunInOrderTest, OneWorkerRunsEachTaskBeforeTheNextDelivery) {
  std::vector<std::string> calls;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  RunInOrder(
      3, 1,
      [&](size_t i) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        calls.push_back("task " + std::to_string(i));
      },
      [&](size_t i) {
        calls.push_back("deliver " + std::to_string(i));
        return true;
      });
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(calls, (std::vector<std::string>{"task 0", "deliver 0", "task 1", "deliver 1",
                                             "task 2", "deliver 2"}));
}

// A delivery that asks to stop keeps further tasks from starting; the ones
// already running finish before RunInOrder returns.
TEST(RunInOrderTest, StopStartsNoFurtherTasksAndWaitsForRunningOnes) {
  for (size_t workers : {size_t{1}, size_t{3}}) {
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<bool> stopAsked{false};
    const bool completed = RunInOrder(
        100, workers,
        [&](size_t i) {
          ++started;
          ++running;
          // Tasks after the stopping one hold on until the stop was asked
          // for, and a while longer, so that none can race past it.
          auto deadline = std::chrono::steady_clock::now() + 10s;
          while (i > 2 && !stopAsked && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
          }
          std::this_thread::sleep_for(i > 2 ? 50ms : 1ms);
          --running;
        },
        [&](size_t i) {
          stopAsked = i == 2;
          return i < 2;
        });
    const int runningAtReturn = running;
    EXPECT_FALSE(completed);
    EXPECT_EQ(runningAtReturn, 0);
    EXPECT_GE(started, 3);
    EXPECT_LE(started, static_cast<int>(3 + workers)) << workers;
  }
}

// Each task is told its worker, and no two tasks hold one worker at once:
// what a worker owns (a connection) is never used by two threads.
TEST(RunInOrderTest, TasksKnowTheirWorkerAndNeverShareIt) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    std::vector<std::atomic<int>> holding(workers);
    std::atomic<bool> shared{false};
    std::atomic<bool> outOfRange{false};
    std::vector<size_t> delivered;
    RunInOrderOn(
        40, workers,
        [&](size_t w, size_t) {
          if (w >= workers) {
            outOfRange = true;
            return;
          }
          if (++holding[w] != 1) shared = true;
          std::this_thread::sleep_for(1ms);
          --holding[w];
        },
        [&](size_t i) {
          delivered.push_back(i);
          return true;
        });
    EXPECT_FALSE(outOfRange) << workers;
    EXPECT_FALSE(shared) << workers;
    ASSERT_EQ(delivered.size(), 40u);
    for (size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], i);
  }
}

// Every worker index runs once, on threads beside the calling thread: the
// calling thread's part can only end because a worker runs meanwhile.
TEST(RunWorkersTest, WorkersRunBesideTheCallingThread) {
  constexpr size_t kWorkers = 4;
  std::mutex mu;
  std::vector<int> runs(kWorkers, 0);
  std::atomic<bool> workerRan{false};
  bool sawWorker = false;
  const std::thread::id caller = std::this_thread::get_id();
  bool workOnCaller = false;
  RunWorkers(
      kWorkers,
      [&](size_t w) {
        std::lock_guard<std::mutex> lock(mu);
        ++runs[w];
        workOnCaller = workOnCaller || std::this_thread::get_id() == caller;
        workerRan = true;
      },
      [&] {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!workerRan && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        sawWorker = workerRan;
      });
  EXPECT_TRUE(sawWorker);
  EXPECT_FALSE(workOnCaller);
  EXPECT_EQ(runs, std::vector<int>(kWorkers, 1));
}

// Each index runs once on a thread of its own; the workers take every task
// of a queue they share, and Join waits until they have.
TEST(WorkerThreadsTest, ThreadsShareAQueueUntilJoined) {
  constexpr size_t kWorkers = 3;
  constexpr int kTasks = 100;
  std::mutex mu;
  std::vector<int> runs(kWorkers, 0);
  int next = 0;
  int done = 0;
  const std::thread::id caller = std::this_thread::get_id();
  bool workOnCaller = false;
  WorkerThreads pool;
  EXPECT_EQ(pool.size(), 0u);
  const size_t started = pool.Start(kWorkers, [&](size_t w) {
    std::unique_lock<std::mutex> lock(mu);
    ++runs[w];
    workOnCaller = workOnCaller || std::this_thread::get_id() == caller;
    while (next < kTasks) {
      ++next;
      lock.unlock();
      std::this_thread::sleep_for(100us);
      lock.lock();
      ++done;
    }
  });
  EXPECT_EQ(started, kWorkers);
  EXPECT_EQ(pool.size(), kWorkers);
  pool.Join();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(done, kTasks);
  EXPECT_FALSE(workOnCaller);
  EXPECT_EQ(runs, std::vector<int>(kWorkers, 1));
}

}  // namespace
}  // namespace qrw
