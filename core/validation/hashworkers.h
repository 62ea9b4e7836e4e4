// Digests computed on worker threads from a stream that one thread reads:
// the unpacking hands each block of a large file to a job and reads on,
// while a worker feeds the job's digests in block order.
//
//   HashWorkers workers;
//   auto job = workers.Start({DigestAlgorithm::kMd5}, [](auto hex) { ... });
//   HashWorkers::Buffer block = workers.TakeBuffer();   // waits for a free one
//   ... fill block.data, set block.size ...
//   job->Add(std::move(block));
//   job->Finish(/*keep=*/true);     // onDone runs on a worker with the digests
//   workers.Wait();                 // every job done
//
// A job may instead read its bytes itself, from a stretch of an open file
// (StartRead): the producer then only names the stretch, and reads on.
//
// Jobs are taken in the order they were started, one worker per job, so a
// job's blocks are hashed in order. At most kBuffers blocks exist at a time,
// which bounds memory; a job whose producer has not finished it holds at
// most the blocks given to it, so the producer never waits on itself.
#ifndef QRW_CORE_VALIDATION_HASHWORKERS_H_
#define QRW_CORE_VALIDATION_HASHWORKERS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/error.h"
#include "platform/ordered_run.h"

namespace qrw {

class HashWorkers {
 public:
  static constexpr size_t kBufferSize = 1 << 20;
  static constexpr size_t kBuffers = 16;

  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;  // bytes in use
  };
  // The lower-case hexadecimal digests, one per algorithm asked for.
  using DoneFunc = std::function<void(const std::vector<std::string>& hex)>;
  // Why a job that reads for itself could not read its stretch.
  using FailFunc = std::function<void(const Error& err)>;

  // `size` bytes at `offset` of the open file `fd`, named `path` in errors.
  struct FileRange {
    int fd = -1;
    int64_t offset = 0;
    int64_t size = 0;
    std::string path;
  };

  class Job {
   public:
    // Hands over a filled block.
    void Add(Buffer block);
    // No more blocks. With `keep` false the digests are dropped and onDone
    // does not run (the stream was cut short).
    void Finish(bool keep);

   private:
    friend class HashWorkers;
    HashWorkers* owner_ = nullptr;
    std::vector<std::unique_ptr<Digest>> digests_;
    DoneFunc onDone_;
    std::deque<Buffer> blocks_;
    std::optional<FileRange> range_;  // for a job that reads for itself
    FailFunc onFailed_;
    std::condition_variable blocksAdded_;  // for the one worker on the job
    bool finished_ = false;
    bool keep_ = false;
  };

  // Workers: about one per core beyond the caller's, at most 8, threads of
  // the platform's pool (WorkerThreads) started on the first job.
  HashWorkers();
  ~HashWorkers();  // waits for every job
  HashWorkers(const HashWorkers&) = delete;
  HashWorkers& operator=(const HashWorkers&) = delete;

  // A new job; null when no worker thread could be started, and the caller
  // then hashes on its own thread.
  std::shared_ptr<Job> Start(const std::vector<DigestAlgorithm>& algorithms, DoneFunc onDone);
  // A job that reads `range` at its offset and hashes it. onDone as for
  // Start; when the stretch cannot be read whole (a read error, the file
  // ending early, an interrupt) onFailed runs instead, with the error
  // (kUnreadable, or kInterrupted). Waits while as many such jobs as there
  // are workers wait for one, which bounds the queue. False when no worker
  // thread could be started: nothing runs, and the caller hashes itself.
  bool StartRead(FileRange range, const std::vector<DigestAlgorithm>& algorithms, DoneFunc onDone,
                 FailFunc onFailed);
  Buffer TakeBuffer();
  void Wait();
  // How many worker threads run (0 before the first job); for the thread
  // that starts the jobs. A producer may keep as many jobs unfinished at
  // once as there are workers without waiting on itself.
  size_t Workers() const { return pool_.size(); }

 private:
  void work();
  void feed(Job& job, std::unique_lock<std::mutex>& lock);
  static void readRange(Job& job, std::unique_ptr<char[]>& chunk);
  static void finish(Job& job);
  void startWorkers();
  // With mu_ held: starts the workers on the first job; false when none
  // could be started.
  bool haveWorkers();
  // With mu_ held: queues a started job for the next idle worker.
  void enqueue(std::shared_ptr<Job> job);
  std::shared_ptr<Job> newJob(const std::vector<DigestAlgorithm>& algorithms, DoneFunc onDone);
  void giveBack(Buffer block);

  // One lock; each kind of waiter has its own condition, so that a block
  // handed on wakes the one worker on its job, not every thread.
  std::mutex mu_;
  std::condition_variable bufferFreed_;  // for the producer in TakeBuffer
  std::condition_variable jobStarted_;   // for idle workers
  std::condition_variable allDone_;      // for Wait
  std::condition_variable jobTaken_;     // for the producer in StartRead
  std::deque<std::shared_ptr<Job>> pending_;
  std::vector<std::unique_ptr<char[]>> free_;
  size_t allocated_ = 0;
  size_t active_ = 0;
  bool stopping_ = false;
  WorkerThreads pool_;
};

}  // namespace qrw

#endif  // QRW_CORE_VALIDATION_HASHWORKERS_H_
