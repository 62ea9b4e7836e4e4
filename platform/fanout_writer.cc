/*
 * Deals the writers into shares and, for a large write, publishes the buffer as a new round that
 * wakes the workers, while the calling thread feeds the shares no worker has. Write returns only
 * after busy_ drops to zero, so the buffer is needed no longer than the call. An error kept in
 * error_ ends later writes at once.
 */
#include "platform/fanout_writer.h"

#include <algorithm>

namespace qrw {

FanOutWriter::FanOutWriter(std::vector<io::Writer*> writers, size_t threads)
    : writers_(std::move(writers)) {
  shares_ = std::max<size_t>(1, std::min(threads, writers_.size()));
  if (shares_ > 1) {
    // The shares of workers that cannot be started fall to the caller.
    workers_ = pool_.Start(shares_ - 1, [this](size_t w) { Work(w); });
  }
}

FanOutWriter::~FanOutWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  pool_.Join();
}

Error FanOutWriter::Feed(size_t share, const void* buf, size_t size) const {
  // With 7 writers and 3 shares, share 1 feeds writers 1 and 4.
  for (size_t i = share; i < writers_.size(); i += shares_) {
    if (Error err = writers_[i]->Write(buf, size); err.failed()) {
      return err;
    }
  }
  return {};
}

void FanOutWriter::Work(size_t worker) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Comparing rounds keeps a spurious wakeup from feeding the same write twice.
    start_.wait(lock, [&] { return stop_ || round_ != seen; });
    if (stop_) {
      return;
    }
    seen = round_;
    const void* buf = buf_;
    const size_t size = size_;
    lock.unlock();
    Error err = Feed(worker, buf, size);
    lock.lock();
    if (err.failed() && error_.ok()) {
      error_ = std::move(err);
    }
    if (--busy_ == 0) {
      done_.notify_one();
    }
  }
}

Error FanOutWriter::Write(const void* buf, size_t size) {
  if (error_.failed()) {
    return error_;  // no worker is at a write between two calls
  }
  if (workers_ == 0 || size < kSmallWrite) {
    for (size_t share = 0; share < shares_ && error_.ok(); ++share) {
      error_ = Feed(share, buf, size);
    }
    return error_;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    buf_ = buf;
    size_ = size;
    busy_ = workers_;
    ++round_;
  }
  start_.notify_all();
  Error mine;
  // With 4 shares and 2 workers, the caller feeds shares 2 and 3.
  for (size_t share = workers_; share < shares_ && mine.ok(); ++share) {
    mine = Feed(share, buf, size);
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Needed even if `mine` failed: workers may still be reading `buf`.
  done_.wait(lock, [&] { return busy_ == 0; });
  if (mine.failed() && error_.ok()) {
    error_ = std::move(mine);
  }
  return error_;
}

}  // namespace qrw
