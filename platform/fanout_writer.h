// A writer that hands each write to several writers at once, each share of
// them on a worker thread of its own, and returns once all have taken it:
// the digests of one pass over a download (its MD5, the multipart ETags of
// several part sizes, a CRC, a SHA-256) then cost about the time of the
// slowest, not of all of them in a row.
//
// Each writer sees every write, in order, as from one stream. A small write
// is fed to every writer on the calling thread, where handing it out would
// cost more than it saves. The first error of any writer is returned, then
// and for every later write. Used by one thread at a time.
#ifndef QRW_PLATFORM_FANOUT_WRITER_H_
#define QRW_PLATFORM_FANOUT_WRITER_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/io.h"
#include "platform/ordered_run.h"

namespace qrw {

class FanOutWriter : public io::Writer {
 public:
  // Up to `threads` threads in all, the calling one included (at least 1).
  FanOutWriter(std::vector<io::Writer*> writers, size_t threads);
  ~FanOutWriter() override;
  FanOutWriter(const FanOutWriter&) = delete;
  FanOutWriter& operator=(const FanOutWriter&) = delete;

  Error Write(const void* buf, size_t size) override;

  // Writes smaller than this are fed on the calling thread.
  static constexpr size_t kSmallWrite = size_t{256} << 10;

 private:
  // Feeds the write to every writer of the shares `first`, `first` + the
  // number of shares, ...; the first error.
  Error Feed(size_t share, const void* buf, size_t size) const;
  void Work(size_t worker);

  std::vector<io::Writer*> writers_;
  size_t shares_ = 1;   // writer i belongs to share i % shares_
  size_t workers_ = 0;  // worker w takes share w; the caller the rest

  std::mutex mu_;  // guards what follows
  std::condition_variable start_;
  std::condition_variable done_;
  const void* buf_ = nullptr;
  size_t size_ = 0;
  uint64_t round_ = 0;  // counts the writes handed out
  size_t busy_ = 0;     // workers still at the current write
  bool stop_ = false;
  Error error_;

  WorkerThreads pool_;  // last: its threads end before the rest goes
};

}  // namespace qrw

#endif  // QRW_PLATFORM_FANOUT_WRITER_H_
