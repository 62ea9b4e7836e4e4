#include "core/rangedfetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interrupt.h"
#include "platform/progress.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr int64_t kThreshold = int64_t{64} << 20;
constexpr int64_t kLargestRange = int64_t{16} << 20;
// All slice buffers together. The digests take the bytes in order, so what
// the other connections fetch while the first range still comes waits in
// the pool: ranges are kept small enough that all connections' ranges fit
// in it at once (with a slice each to spare), else the pool fills and the
// connections ahead pause.
constexpr int64_t kBufferBudget = int64_t{32} << 20;
constexpr int64_t kLargestSlice = int64_t{1} << 20;
constexpr int64_t kSmallestSlice = int64_t{256} << 10;
// How often the in-order writer looks for an interrupt while it waits.
constexpr std::chrono::milliseconds kWaitStep{100};

// One ranged fetch: the workers fetch ranges, slice by slice, into buffers
// of the pool and write them into the file; the calling thread hands the
// slices on in order and gives their buffers back.
class RangedCopy {
 public:
  RangedCopy(const s3::Bucket& bucket, std::string key, int64_t size,
             std::unique_ptr<s3::ObjectReader> first, PendingFile* file, const RangePlan& plan)
      : key_(std::move(key)),
        size_(size),
        slice_size_(std::min(plan.slice_size > 0 ? plan.slice_size : plan.range_size,
                             plan.range_size)),
        // A whole number of slices, so that slices never straddle ranges.
        range_size_(plan.range_size / slice_size_ * slice_size_),
        ranges_((size + range_size_ - 1) / range_size_),
        slices_((size + slice_size_ - 1) / slice_size_),
        etag_(first->etag()),
        first_(std::move(first)),
        file_(file),
        counter_(progress::CurrentCounter()),
        stop_(std::make_shared<std::atomic<bool>>(false)) {
    const int workers = static_cast<int>(std::min<int64_t>(plan.concurrency, ranges_));
    for (int i = 0; i < workers; ++i) {
      buckets_.push_back(bucket.Detached(stop_));
    }
    const int64_t buffers =
        std::min<int64_t>(std::max<int64_t>({plan.buffers, 2 * int64_t{workers}, 2}), slices_ + 1);
    for (int64_t i = 0; i < buffers; ++i) {
      buffers_.emplace_back(new char[static_cast<size_t>(slice_size_)]);
      free_.push_back(buffers_.back().get());
    }
  }

  Result<int64_t> Run(io::Writer& in_order) {
    std::vector<std::thread> threads;
    for (const s3::Bucket& bucket : buckets_) {
      threads.emplace_back([this, &bucket] { Work(bucket); });
    }
    HandOnInOrder(in_order);
    for (std::thread& t : threads) {
      t.join();
    }
    if (error_) {
      return error_;
    }
    return size_;
  }

 private:
  struct Done {
    char* data;
    size_t length;
  };

  // Takes the next range until none is left or the copy has failed.
  void Work(const s3::Bucket& bucket) {
    progress::CountOn counting(counter_);
    for (;;) {
      int64_t index = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_->load() || next_ >= ranges_) {
          return;
        }
        index = next_++;
      }
      if (Error err = FetchRange(bucket, index)) {
        std::lock_guard<std::mutex> lock(mu_);
        FailLocked(std::move(err));
        return;
      }
    }
  }

  // One range: one GET, read slice by slice, each into a buffer of the pool,
  // written at its offset and then handed over.
  Error FetchRange(const s3::Bucket& bucket, int64_t index) {
    const int64_t offset = index * range_size_;
    const int64_t end = std::min(offset + range_size_, size_);
    std::unique_ptr<s3::ObjectReader> reader;
    if (index == 0 && first_) {
      reader = std::move(first_);  // the first reply's body, from its start
    } else {
      auto range = bucket.GetRange(key_, offset, end - offset, etag_);
      if (!range.ok()) {
        return range.error();
      }
      reader = std::move(range).value();
    }
    for (int64_t at = offset; at < end; at += slice_size_) {
      const int64_t slice = at / slice_size_;
      const int64_t want = std::min(slice_size_, end - at);
      char* buffer = TakeBuffer(slice);
      if (buffer == nullptr) {
        return {};  // stopped: the failure is already recorded
      }
      Error err = ReadFully(*reader, buffer, want, at);
      if (!err && file_ != nullptr) {
        err = file_->WriteAt(buffer, static_cast<size_t>(want), at);
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (err) {
        free_.push_back(buffer);
        return err;
      }
      done_[slice] = Done{buffer, static_cast<size_t>(want)};
      cv_.notify_all();
    }
    return {};
  }

  // A free buffer for `slice`; nullptr once the copy has stopped. The last
  // free buffer is kept for the slice the writer waits for, so that the
  // slices ahead can never hold every buffer while it has none.
  char* TakeBuffer(int64_t slice) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] {
      return stop_->load() || free_.size() > 1 || (!free_.empty() && slice == handed_);
    });
    if (stop_->load()) {
      return nullptr;
    }
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }

  static Error ReadFully(s3::ObjectReader& reader, char* buffer, int64_t want, int64_t at) {
    int64_t filled = 0;
    while (filled < want) {
      Result<size_t> n = reader.Read(buffer + filled, static_cast<size_t>(want - filled));
      if (!n.ok()) {
        return n.error();
      }
      if (n.value() == 0) {
        return Errorf("the range at %d ended after %d of %d bytes", at, filled, want);
      }
      filled += static_cast<int64_t>(n.value());
      progress::CountBytes(static_cast<int64_t>(n.value()));
    }
    return {};
  }

  // Hands each slice on as soon as it and all before it are done.
  void HandOnInOrder(io::Writer& in_order) {
    for (int64_t slice = 0; slice < slices_; ++slice) {
      Done done{};
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_->load() && done_.count(slice) == 0) {
          cv_.wait_for(lock, kWaitStep);
          if (Interrupted()) {
            FailLocked(InterruptedError());
          }
        }
        if (stop_->load()) {
          return;
        }
        done = done_[slice];
        done_.erase(slice);
      }
      Error err = in_order.Write(done.data, done.length);
      std::lock_guard<std::mutex> lock(mu_);
      if (err) {
        FailLocked(std::move(err));
        return;
      }
      free_.push_back(done.data);
      handed_ = slice + 1;
      cv_.notify_all();
    }
  }

  // The first failure counts; every connection stops.
  void FailLocked(Error err) {
    if (!error_) {
      error_ = std::move(err);
    }
    stop_->store(true);
    cv_.notify_all();
  }

  const std::string key_;
  const int64_t size_;
  const int64_t slice_size_;
  const int64_t range_size_;
  const int64_t ranges_;
  const int64_t slices_;
  const std::string etag_;
  std::unique_ptr<s3::ObjectReader> first_;
  PendingFile* file_;
  progress::Counter* counter_;  // the caller's, for the workers' bytes
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<s3::Bucket> buckets_;
  std::vector<std::unique_ptr<char[]>> buffers_;  // kept until the end

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  int64_t next_ = 0;    // the next range to take
  int64_t handed_ = 0;  // slices handed on in order
  std::vector<char*> free_;  // buffers not holding a slice
  std::map<int64_t, Done> done_;
  Error error_;
};

}  // namespace

RangePlan DefaultRangePlan() {
  const int concurrency = s3::MaxConcurrencyFromEnvironment();
  const int64_t slice = std::clamp<int64_t>(kBufferBudget / (4 * int64_t{concurrency}),
                                            kSmallestSlice, kLargestSlice);
  const int64_t range = std::clamp<int64_t>(kBufferBudget / (concurrency + 2) / slice * slice,
                                            slice, kLargestRange);
  return RangePlan{kThreshold, range, concurrency, slice, kBufferBudget / slice};
}

bool FetchesAsRanges(const RangePlan& plan, int64_t size) {
  return plan.concurrency > 1 && plan.range_size > 0 && size >= plan.threshold &&
         size > plan.range_size;
}

Result<int64_t> FetchRanges(const s3::Bucket& bucket, const std::string& key, int64_t size,
                            std::unique_ptr<s3::ObjectReader> first, PendingFile* file,
                            io::Writer& in_order, const RangePlan& plan) {
  if (!FetchesAsRanges(plan, size) || first->etag().empty()) {
    return Errorf("%s cannot be fetched as ranges", key);
  }
  RangedCopy copy(bucket, key, size, std::move(first), file, plan);
  return copy.Run(in_order);
}

}  // namespace qrw
