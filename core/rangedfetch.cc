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
constexpr int64_t kSmallestRange = int64_t{1} << 20;
// All range buffers together, and how many there are per connection: a
// connection whose range is done can fetch on while the ranges before it
// are still coming.
constexpr int64_t kBufferBudget = int64_t{32} << 20;
constexpr int kBuffersPerConnection = 2;
// How often the in-order writer looks for an interrupt while it waits.
constexpr std::chrono::milliseconds kWaitStep{100};

// One ranged fetch: the workers fetch ranges into their buffers and write
// them into the file; the calling thread hands them on in order.
class RangedCopy {
 public:
  RangedCopy(const s3::Bucket& bucket, std::string key, int64_t size,
             std::unique_ptr<s3::ObjectReader> first, PendingFile* file, const RangePlan& plan)
      : key_(std::move(key)),
        size_(size),
        range_size_(plan.range_size),
        ranges_((size + plan.range_size - 1) / plan.range_size),
        etag_(first->etag()),
        first_(std::move(first)),
        file_(file),
        counter_(progress::CurrentCounter()),
        stop_(std::make_shared<std::atomic<bool>>(false)) {
    const int workers = static_cast<int>(std::min<int64_t>(plan.concurrency, ranges_));
    for (int i = 0; i < workers; ++i) {
      buckets_.push_back(bucket.Detached(stop_));
    }
    const int64_t buffers = std::min<int64_t>(int64_t{kBuffersPerConnection} * workers, ranges_);
    for (int64_t i = 0; i < buffers; ++i) {
      buffers_.emplace_back(new char[static_cast<size_t>(range_size_)]);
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

  // Takes a free buffer and the next range until none is left or the copy
  // has failed. Ranges are taken in order and each keeps its buffer until it
  // has been handed on, so the lowest range not yet handed on is always
  // being fetched or done: the writer never waits for a buffer.
  void Work(const s3::Bucket& bucket) {
    progress::CountOn counting(counter_);
    for (;;) {
      int64_t index = 0;
      char* buffer = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_->load() || next_ >= ranges_ || !free_.empty(); });
        if (stop_->load() || next_ >= ranges_) {
          return;
        }
        buffer = free_.back();
        free_.pop_back();
        index = next_++;
      }
      size_t length = 0;
      Error err = FetchRange(bucket, index, buffer, &length);
      if (!err && file_ != nullptr) {
        err = file_->WriteAt(buffer, length, index * range_size_);
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (err) {
        FailLocked(std::move(err));
        return;
      }
      done_[index] = Done{buffer, length};
      cv_.notify_all();
    }
  }

  Error FetchRange(const s3::Bucket& bucket, int64_t index, char* buffer, size_t* length) {
    const int64_t offset = index * range_size_;
    const int64_t want = std::min(range_size_, size_ - offset);
    std::unique_ptr<s3::ObjectReader> reader;
    if (index == 0 && first_) {
      reader = std::move(first_);  // the first reply's body, from its start
    } else {
      auto range = bucket.GetRange(key_, offset, want, etag_);
      if (!range.ok()) {
        return range.error();
      }
      reader = std::move(range).value();
    }
    int64_t filled = 0;
    while (filled < want) {
      Result<size_t> n = reader->Read(buffer + filled, static_cast<size_t>(want - filled));
      if (!n.ok()) {
        return n.error();
      }
      if (n.value() == 0) {
        return Errorf("the range at %d ended after %d of %d bytes", offset, filled, want);
      }
      filled += static_cast<int64_t>(n.value());
      progress::CountBytes(static_cast<int64_t>(n.value()));
    }
    *length = static_cast<size_t>(want);
    return {};
  }

  // Hands each range on as soon as it and all before it are done.
  void HandOnInOrder(io::Writer& in_order) {
    for (int64_t index = 0; index < ranges_; ++index) {
      Done range{};
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_->load() && done_.count(index) == 0) {
          cv_.wait_for(lock, kWaitStep);
          if (Interrupted()) {
            FailLocked(InterruptedError());
          }
        }
        if (stop_->load()) {
          return;
        }
        range = done_[index];
        done_.erase(index);
      }
      Error err = in_order.Write(range.data, range.length);
      std::lock_guard<std::mutex> lock(mu_);
      if (err) {
        FailLocked(std::move(err));
        return;
      }
      free_.push_back(range.data);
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
  const int64_t range_size_;
  const int64_t ranges_;
  const std::string etag_;
  std::unique_ptr<s3::ObjectReader> first_;
  PendingFile* file_;
  progress::Counter* counter_;  // the caller's, for the workers' bytes
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<s3::Bucket> buckets_;
  std::vector<std::unique_ptr<char[]>> buffers_;  // kept until the end

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  int64_t next_ = 0;  // the next range to take
  std::vector<char*> free_;  // buffers not holding a range
  std::map<int64_t, Done> done_;
  Error error_;
};

}  // namespace

RangePlan DefaultRangePlan() {
  const int concurrency = s3::MaxConcurrencyFromEnvironment();
  const int64_t range = std::clamp<int64_t>(kBufferBudget / (kBuffersPerConnection * concurrency),
                                            kSmallestRange, kLargestRange);
  return RangePlan{kThreshold, range, concurrency};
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
