/*
 * Computes digests on a small pool of threads, for two kinds of job. Start returns a job that its
 * producer feeds with blocks from TakeBuffer through Add and ends with Finish; StartRead queues a
 * stretch of a file that the worker reads itself. Both pass through one queue guarded by mu_, and
 * the callbacks run on a worker thread without that lock.
 */
#include "core/validation/hashworkers.h"

#include <algorithm>

#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/parallelism.h"

namespace qrw {

HashWorkers::HashWorkers() = default;

// Waits for queued jobs first, so a job from Start that is never finished would block here for
// good. The flag is set under the lock so that no worker misses it between its check and its
// sleep.
HashWorkers::~HashWorkers() {
  Wait();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  jobStarted_.notify_all();
  pool_.Join();
}

void HashWorkers::startWorkers() {
  const size_t cores = std::max<size_t>(ThreadsPerTask(), 2);
  // One core is left to the caller: 4 give 3 workers, 1 still gives 1, and 16 stop at 8.
  const size_t wanted = std::clamp<size_t>(cores - 1, 1, 8);
  // Fewer threads than hoped for is fine: one is enough to make progress.
  pool_.Start(wanted, [this](size_t) { work(); });
}

std::shared_ptr<HashWorkers::Job> HashWorkers::newJob(
    const std::vector<DigestAlgorithm>& algorithms, DoneFunc onDone) {
  auto job = std::make_shared<Job>();
  job->owner_ = this;
  for (DigestAlgorithm algorithm : algorithms) {
    job->digests_.push_back(std::make_unique<Digest>(algorithm));
  }
  job->onDone_ = std::move(onDone);
  return job;
}

// Returns false without calling either callback when no thread could be started.
bool HashWorkers::StartRead(FileRange range, const std::vector<DigestAlgorithm>& algorithms,
                            DoneFunc onDone, FailFunc onFailed) {
  std::shared_ptr<Job> job = newJob(algorithms, std::move(onDone));
  job->range_ = std::move(range);
  job->onFailed_ = std::move(onFailed);
  job->finished_ = true;
  job->keep_ = true;
  std::unique_lock<std::mutex> lock(mu_);
  if (!haveWorkers()) return false;
  // Holds the caller back while as many jobs are queued as there are workers, so the queue stays
  // short.
  jobTaken_.wait(lock, [&] { return pending_.size() < pool_.size(); });
  enqueue(std::move(job));
  return true;
}

std::shared_ptr<HashWorkers::Job> HashWorkers::Start(
    const std::vector<DigestAlgorithm>& algorithms, DoneFunc onDone) {
  std::shared_ptr<Job> job = newJob(algorithms, std::move(onDone));
  std::lock_guard<std::mutex> lock(mu_);
  if (!haveWorkers()) {
    return nullptr;  // no thread to hash on: the caller hashes itself
  }
  enqueue(job);
  return job;
}

// Called with mu_ held, so the pool is started once, on first use; a failed start is tried again
// at the next call.
bool HashWorkers::haveWorkers() {
  if (pool_.size() == 0) startWorkers();
  return pool_.size() > 0;
}

void HashWorkers::enqueue(std::shared_ptr<Job> job) {
  pending_.push_back(std::move(job));
  // Counted when queued, not when taken, so that Wait also covers jobs no worker has picked up.
  ++active_;
  jobStarted_.notify_one();
}

// Blocks once kBuffers are in use, which keeps a fast producer from filling memory.
HashWorkers::Buffer HashWorkers::TakeBuffer() {
  std::unique_lock<std::mutex> lock(mu_);
  bufferFreed_.wait(lock, [&] { return !free_.empty() || allocated_ < kBuffers; });
  Buffer block;
  if (!free_.empty()) {
    block.data = std::move(free_.back());
    free_.pop_back();
  } else {
    block.data.reset(new char[kBufferSize]);
    ++allocated_;
  }
  return block;
}

void HashWorkers::giveBack(Buffer block) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(std::move(block.data));
  bufferFreed_.notify_one();
}

void HashWorkers::Job::Add(Buffer block) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  blocks_.push_back(std::move(block));
  blocksAdded_.notify_one();
}

// Blocks already added are still hashed; without `keep` the result is dropped and onDone_ is not
// called.
void HashWorkers::Job::Finish(bool keep) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  finished_ = true;
  keep_ = keep;
  blocksAdded_.notify_one();
}

void HashWorkers::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  allDone_.wait(lock, [&] { return active_ == 0; });
}

// Takes the oldest job and hashes its blocks as they come, or the stretch
// it reads, until it is finished; then the next.
void HashWorkers::work() {
  std::unique_ptr<char[]> chunk;  // this worker's, for jobs that read
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    jobStarted_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) {
      return;
    }
    std::shared_ptr<Job> job = std::move(pending_.front());
    pending_.pop_front();
    jobTaken_.notify_one();
    if (job->range_) {
      lock.unlock();
      readRange(*job, chunk);
    } else {
      feed(*job, lock);
      const bool keep = job->keep_;
      lock.unlock();
      if (keep) finish(*job);
    }
    // Let go before active_ drops, so that the worker no longer holds the job when Wait returns.
    job.reset();
    lock.lock();
    if (--active_ == 0) {
      allDone_.notify_all();
    }
  }
}

// Hashes the job's blocks as the producer adds them, until it finishes it.
void HashWorkers::feed(Job& job, std::unique_lock<std::mutex>& lock) {
  // The lock is held on entry and on return, but not while hashing; giveBack takes it itself.
  for (;;) {
    job.blocksAdded_.wait(lock, [&] { return !job.blocks_.empty() || job.finished_; });
    if (job.blocks_.empty()) {
      return;
    }
    Buffer block = std::move(job.blocks_.front());
    job.blocks_.pop_front();
    lock.unlock();
    for (auto& digest : job.digests_) {
      digest->Update(block.data.get(), block.size);
    }
    giveBack(std::move(block));
    lock.lock();
  }
}

// Reads the job's stretch in chunks and hashes each; a chunk of a quarter
// of a block stays in the core's cache between the read and the digests.
void HashWorkers::readRange(Job& job, std::unique_ptr<char[]>& chunk) {
  constexpr size_t kChunk = kBufferSize / 4;
  if (!chunk) chunk.reset(new char[kChunk]);
  const FileRange& range = *job.range_;
  int64_t done = 0;
  while (done < range.size) {
    if (Interrupted()) {
      job.onFailed_(InterruptedError());
      return;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(range.size - done, kChunk));
    const Result<size_t> n =
        io::ReadAt(range.fd, chunk.get(), want, range.path, range.offset + done);
    // A short read is fine, as `done` moves by what arrived; zero bytes mean the file ends before
    // the stretch does.
    if (!n.ok() || n.value() == 0) {
      job.onFailed_(!n.ok() ? n.error().WithKind(ErrorKind::kUnreadable)
                            : Error::New(ErrorKind::kUnreadable,
                                         "read " + range.path + ": the file ended early"));
      return;
    }
    for (auto& digest : job.digests_) {
      digest->Update(chunk.get(), n.value());
    }
    done += static_cast<int64_t>(n.value());
  }
  finish(job);
}

// The sums come in the order of the algorithms given to newJob.
void HashWorkers::finish(Job& job) {
  if (!job.onDone_) return;
  std::vector<std::string> hex;
  for (auto& digest : job.digests_) {
    hex.push_back(digest->FinishHex());
  }
  job.onDone_(hex);
}

}  // namespace qrw
