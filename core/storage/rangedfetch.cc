#include "core/storage/rangedfetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/interrupt.h"
#include "platform/ordered_run.h"
#include "platform/progress.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

constexpr int64_t kThreshold = int64_t{64} << 20;
// Long enough that a connection's congestion window has opened on a link of
// 40 ms before its range ends (a new range starts on the same connection, so
// it only pays one request's round trip), short enough that the last ranges
// leave few connections idle at the end.
constexpr int64_t kRangeSize = int64_t{16} << 20;
// Each connection's read buffer: the slices it writes into the file.
constexpr int64_t kSliceSize = int64_t{1} << 20;
// What all connections' read buffers may take together.
constexpr int64_t kSliceBudget = int64_t{16} << 20;
constexpr int64_t kSmallestSlice = int64_t{128} << 10;
// The ranges shrink towards the end of the object, down to this, so that
// the connections end close together instead of waiting for the last long
// range (16 MiB take seconds on one connection of a shared line).
constexpr int64_t kSmallestRange = int64_t{2} << 20;
// What the in-order pass reads back from the file at a time.
constexpr int64_t kReadBackBlock = int64_t{4} << 20;
// How far behind the in-order pass its write-back is waited for and the
// bytes dropped from the page cache: by then the disk has long written
// them, so the wait is rarely felt.
constexpr int64_t kReleaseLag = int64_t{32} << 20;
// How often the in-order pass looks for an interrupt while it waits.
constexpr std::chrono::milliseconds kWaitStep{100};

// The length of the next range when `left` bytes are still to be fetched.
int64_t nextRangeLength(const RangePlan& plan, int64_t left) {
  int64_t length = plan.range_size;
  if (plan.smallest_range > 0) {
    // A share of what is left, in whole steps of the smallest range.
    const int64_t share = 2 * int64_t{std::max(plan.concurrency, 1)};
    const int64_t step = plan.smallest_range;
    const int64_t wanted = (left + share - 1) / share;
    length = std::clamp((wanted + step - 1) / step * step, step, plan.range_size);
  }
  return std::min(length, left);
}

// The object's bytes in order as pieces: those the file holds already (the
// first `from` bytes and `kept`) and, in the gaps between them, the ranges
// to fetch, cut as SplitIntoRanges cuts one stream of all the gaps' bytes
// (never across a kept piece).
struct Pieces {
  std::vector<ByteRange> all;
  std::vector<bool> held;  // for each of `all`: in the file already
};
Pieces piecesOf(const RangePlan& plan, int64_t size, int64_t from,
                const std::vector<ByteRange>& kept) {
  Pieces p;
  auto add = [&p](ByteRange r, bool held) {
    p.all.push_back(r);
    p.held.push_back(held);
  };
  int64_t left = size - from;
  for (const ByteRange& r : kept) left -= r.length;
  if (from > 0) add({0, from}, true);
  int64_t at = from;
  for (size_t k = 0; at < size; ++k) {
    const int64_t gapEnd = k < kept.size() ? kept[k].offset : size;
    while (at < gapEnd) {
      const int64_t length = std::min(nextRangeLength(plan, left), gapEnd - at);
      add({at, length}, false);
      at += length;
      left -= length;
    }
    if (k < kept.size()) {
      add(kept[k], true);
      at = kept[k].offset + kept[k].length;
    }
  }
  return p;
}

// Whether `kept` is sorted, apart, beyond the first `from` bytes and within
// the object.
bool keptFits(const std::vector<ByteRange>& kept, int64_t from, int64_t size) {
  int64_t end = from;
  for (const ByteRange& r : kept) {
    if (r.offset <= end || r.length <= 0 || r.length > size - r.offset) return false;
    end = r.offset + r.length;
  }
  return true;
}

// One ranged fetch: the workers fetch ranges and write them into the file;
// the calling thread follows the contiguous written prefix and hands it on
// in order.
class RangedCopy {
 public:
  // `first`, when given, is the body of the whole object; else every range
  // is its own GET of the version `etag`.
  RangedCopy(const s3::Bucket& bucket, std::string key, int64_t size, std::string etag,
             std::unique_ptr<s3::ObjectReader> first, PendingFile& file, const RangePlan& plan,
             const RangedProgress& progress)
      : key_(std::move(key)),
        size_(size),
        pieces_(piecesOf(plan, size, progress.from, progress.kept)),
        ranges_(pieces_.all),
        etag_(std::move(etag)),
        first_(std::move(first)),
        file_(file),
        reached_(progress.reached),
        whole_(progress.whole),
        counter_(progress::CurrentCounter()),
        stop_(std::make_shared<std::atomic<bool>>(false)),
        filled_(ranges_.size(), 0),
        grown_(ranges_.size(), false) {
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (pieces_.held[i]) {
        filled_[i] = ranges_[i].length;
      } else {
        fetch_.push_back(i);
      }
    }
    const int workers =
        static_cast<int>(std::min<int64_t>(plan.concurrency, static_cast<int64_t>(fetch_.size())));
    slice_size_ = plan.slice_size > 0
                      ? plan.slice_size
                      : std::clamp<int64_t>(kSliceBudget / std::max(workers, 1), kSmallestSlice,
                                            kSliceSize);
    slice_size_ = std::min(slice_size_, plan.range_size);
    for (int i = 0; i < workers; ++i) {
      buckets_.push_back(bucket.Detached(stop_));
    }
  }

  // The workers fetch while this thread hands the prefix on; when no
  // worker thread can be started, this thread fetches every range first.
  Result<int64_t> Run(io::Writer* in_order) {
    RunWorkers(
        buckets_.size(), [this](size_t w) { Work(buckets_[w]); },
        [this, in_order] { HandOnInOrder(in_order); });
    ReportWhole();
    if (error_.failed()) {
      return error_;
    }
    return size_;
  }

 private:
  // Takes the next range until none is left or the copy has failed.
  void Work(const s3::Bucket& bucket) {
    progress::CountOn counting(counter_);
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(slice_size_)]);
    for (;;) {
      size_t index = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_->load() || next_ >= fetch_.size()) {
          return;
        }
        index = fetch_[next_++];
      }
      if (Error err = FetchRange(bucket, index, buffer.get()); err.failed()) {
        std::lock_guard<std::mutex> lock(mu_);
        FailLocked(std::move(err));
        return;
      }
    }
  }

  // One range: one GET, read in slices, each written at its offset as it
  // comes.
  Error FetchRange(const s3::Bucket& bucket, size_t index, char* buffer) {
    const int64_t offset = ranges_[index].offset;
    const int64_t length = ranges_[index].length;
    std::unique_ptr<s3::ObjectReader> reader;
    if (index == 0 && first_ && offset == 0) {
      reader = std::move(first_);  // the first reply's body, from its start
    } else {
      auto range = bucket.GetRange(key_, offset, length, etag_);
      if (!range.ok()) {
        return range.error();
      }
      reader = std::move(range).value();
    }
    for (int64_t done = 0; done < length;) {
      const int64_t want = std::min(slice_size_, length - done);
      Result<size_t> n = reader->Read(buffer, static_cast<size_t>(want));
      if (!n.ok()) {
        return n.error();
      }
      if (n.value() == 0) {
        return Errorf("the range at %d ended after %d of %d bytes", offset, done, length);
      }
      if (Error err = file_.WriteAt(buffer, n.value(), offset + done); err.failed()) {
        return err;
      }
      done += static_cast<int64_t>(n.value());
      progress::CountBytes(static_cast<int64_t>(n.value()));
      std::lock_guard<std::mutex> lock(mu_);
      filled_[index] = done;
      if (whole_ && !grown_[index]) {
        grown_[index] = true;
        growing_.push_back(index);
      }
      if (index == prefix_range_) {
        cv_.notify_all();
      }
    }
    return {};
  }

  // Tells the caller how far each range that has grown since it was last
  // told is written from its start.
  void ReportWhole() {
    std::vector<ByteRange> grown;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t index : growing_) {
        grown.push_back({ranges_[index].offset, filled_[index]});
        grown_[index] = false;
      }
      growing_.clear();
    }
    for (const ByteRange& range : grown) {
      whole_(range);
    }
  }

  // The end of the contiguous written prefix of the file.
  int64_t PrefixLocked() {
    while (prefix_range_ < ranges_.size() &&
           filled_[prefix_range_] == ranges_[prefix_range_].length) {
      ++prefix_range_;
    }
    if (prefix_range_ == ranges_.size()) {
      return size_;
    }
    return ranges_[prefix_range_].offset + filled_[prefix_range_];
  }

  // Waits until the written prefix goes beyond `from`, or at most one wait
  // step while ranges have grown that the caller is still to hear of; the
  // prefix's end, or -1 once the copy has stopped.
  int64_t WaitForPrefixBeyond(int64_t from) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stop_->load()) {
        return -1;
      }
      const int64_t prefix = PrefixLocked();
      if (prefix > from) {
        return prefix;
      }
      cv_.wait_for(lock, kWaitStep);
      if (Interrupted()) {
        FailLocked(InterruptedError());
      } else if (!growing_.empty()) {
        return PrefixLocked();
      }
    }
  }

  // Follows the written prefix as it grows: reads it back from the file and
  // hands it on to `in_order` (when given), and starts its write-back.
  void HandOnInOrder(io::Writer* in_order) {
    std::unique_ptr<char[]> block(
        in_order != nullptr ? new char[static_cast<size_t>(kReadBackBlock)] : nullptr);
    int64_t handed = 0;
    while (handed < size_) {
      const int64_t prefix = WaitForPrefixBeyond(handed);
      if (prefix < 0) {
        return;
      }
      ReportWhole();
      while (handed < prefix) {
        const int64_t n = std::min(kReadBackBlock, prefix - handed);
        Error err;
        if (in_order != nullptr) {
          err = file_.ReadAt(block.get(), static_cast<size_t>(n), handed);
          if (err.ok()) {
            err = in_order->Write(block.get(), static_cast<size_t>(n));
          }
        }
        if (err.failed()) {
          std::lock_guard<std::mutex> lock(mu_);
          FailLocked(std::move(err));
          return;
        }
        file_.StartWriteback(handed, n);
        handed += n;
        ReleaseBehind(handed);
        if (reached_) {
          reached_(handed);
        }
        ReportWhole();
        if (stop_->load()) {
          return;
        }
      }
    }
  }

  // Drops from the page cache what the in-order pass has handed on more
  // than kReleaseLag before `handed`: nothing reads it again, and the
  // connections' next writes reuse its pages.
  void ReleaseBehind(int64_t handed) {
    const int64_t until = handed - kReleaseLag;
    if (until - released_ >= kReadBackBlock) {
      file_.ReleaseWrittenBack(released_, until - released_);
      released_ = until;
    }
  }

  // The first failure counts; every connection stops.
  void FailLocked(Error err) {
    if (error_.ok()) {
      error_ = std::move(err);
    }
    stop_->store(true);
    cv_.notify_all();
  }

  const std::string key_;
  const int64_t size_;
  const Pieces pieces_;
  const std::vector<ByteRange>& ranges_;  // pieces_.all
  std::vector<size_t> fetch_;  // the pieces to fetch, in order
  int64_t slice_size_ = 0;
  const std::string etag_;
  std::unique_ptr<s3::ObjectReader> first_;
  PendingFile& file_;
  const std::function<void(int64_t)> reached_;
  const std::function<void(const ByteRange&)> whole_;
  progress::Counter* counter_;  // the caller's, for the workers' bytes
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<s3::Bucket> buckets_;
  int64_t released_ = 0;  // the in-order pass's: bytes dropped from the page cache

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  size_t next_ = 0;             // the next of fetch_ to take
  size_t prefix_range_ = 0;     // the first range not yet wholly written
  std::vector<int64_t> filled_;  // bytes written from each range's start
  // The ranges grown since the caller was last told (growing_), and for
  // each range whether it is among them.
  std::vector<size_t> growing_;
  std::vector<bool> grown_;
  Error error_;
};

}  // namespace

RangePlan DefaultRangePlan() {
  return RangePlan{kThreshold, kRangeSize, s3::MaxConcurrencyFromEnvironment(), 0,
                   kSmallestRange};
}

std::vector<ByteRange> SplitIntoRanges(const RangePlan& plan, int64_t size) {
  return piecesOf(plan, size, 0, {}).all;
}

bool FetchesAsRanges(const RangePlan& plan, int64_t size) {
  return plan.concurrency > 1 && plan.range_size > 0 && size >= plan.threshold &&
         size > plan.range_size;
}

bool CanFetchAsRanges(const RangePlan& plan, int64_t size, const s3::ObjectReader& first) {
  return FetchesAsRanges(plan, size) && first.size() == size && !first.etag().empty();
}

Result<int64_t> FetchRanges(const s3::Bucket& bucket, const std::string& key, int64_t size,
                            std::unique_ptr<s3::ObjectReader> first, PendingFile& file,
                            io::Writer* in_order, const RangePlan& plan,
                            const RangedProgress& progress) {
  if (!CanFetchAsRanges(plan, size, *first) || progress.from != 0 || !progress.kept.empty()) {
    return Errorf("%s cannot be fetched as ranges", key);
  }
  std::string etag = first->etag();
  RangedCopy copy(bucket, key, size, std::move(etag), std::move(first), file, plan, progress);
  return copy.Run(in_order);
}

Result<int64_t> ContinueRanges(const s3::Bucket& bucket, const std::string& key, int64_t size,
                               const std::string& etag, PendingFile& file, io::Writer* in_order,
                               const RangePlan& plan, const RangedProgress& progress) {
  if (!FetchesAsRanges(plan, size) || etag.empty() || progress.from < 0 ||
      progress.from >= size || !keptFits(progress.kept, progress.from, size)) {
    return Errorf("%s cannot be continued as ranges from %d", key, progress.from);
  }
  RangedCopy copy(bucket, key, size, etag, nullptr, file, plan, progress);
  return copy.Run(in_order);
}

}  // namespace qrw
