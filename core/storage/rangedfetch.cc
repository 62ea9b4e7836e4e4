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
// The same for a copy with a budget, which others may share: several of
// them side by side then hold about what one holds alone.
constexpr int64_t kSharedReadBackBlock = int64_t{1} << 20;
// And each of its connections' read buffers.
constexpr int64_t kSharedSliceSize = int64_t{512} << 10;
// How far behind the in-order pass its write-back is waited for and the
// bytes dropped from the page cache: by then the disk has long written
// them, so the wait is rarely felt.
constexpr int64_t kReleaseLag = int64_t{32} << 20;
// How often the in-order pass looks for an interrupt while it waits.
constexpr std::chrono::milliseconds kWaitStep{100};
// How many ranges' worth of bytes beyond those the other connections have
// under way may be written past the range that holds the in-order pass back
// before a connection that is free takes over what that range has left. A
// connection that has fallen behind (losses on a long link cut one stream's
// rate for seconds) would otherwise hold the in-order pass back while the
// others run far ahead, and the digests would have all those bytes still to
// read when the last byte comes.
constexpr int64_t kLagInRanges = 4;
// A range's index that names none.
constexpr size_t kNoRange = static_cast<size_t>(-1);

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
        etag_(std::move(etag)),
        first_(std::move(first)),
        file_(file),
        reached_(progress.reached),
        whole_(progress.whole),
        counter_(progress::CurrentCounter()),
        budget_(plan.budget),
        read_back_block_(plan.budget != nullptr ? kSharedReadBackBlock : kReadBackBlock),
        stop_(std::make_shared<std::atomic<bool>>(false)) {
    const Pieces pieces = piecesOf(plan, size, progress.from, progress.kept);
    for (size_t i = 0; i < pieces.all.size(); ++i) {
      AddRange(pieces.all[i], pieces.held[i] ? pieces.all[i].length : 0);
      if (i > 0) {
        after_[i - 1] = i;
      }
      if (!pieces.held[i]) {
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
    if (plan.budget != nullptr) {
      slice_size_ = std::min(slice_size_, kSharedSliceSize);
    }
    smallest_split_ = std::max(plan.smallest_range, slice_size_);
    split_lag_ = (plan.concurrency + kLagInRanges) * plan.range_size;
    for (int i = 0; i < workers; ++i) {
      buckets_.push_back(bucket.Detached(stop_));
    }
    // The first worker reads the first reply's body: it is the transfer's
    // own connection, which needs no slot of the budget.
    opening_ = first_ != nullptr && !fetch_.empty() && fetch_[0] == 0;
    next_ = opening_ ? 1 : 0;
  }

  // The workers fetch while this thread hands the prefix on; when no
  // worker thread can be started, this thread fetches every range first.
  Result<int64_t> Run(io::Writer* in_order) {
    RunWorkers(
        buckets_.size(), [this](size_t w) { Work(w, buckets_[w]); },
        [this, in_order] { HandOnInOrder(in_order); });
    ReportWhole();
    if (error_.failed()) {
      return error_;
    }
    return size_;
  }

 private:
  // Takes the next range until none is left or the copy has failed; a
  // worker beyond the first holds a slot of the budget meanwhile.
  void Work(size_t w, const s3::Bucket& bucket) {
    progress::CountOn counting(counter_);
    s3::ConnectionBudget::Slot slot;
    if (w > 0 && budget_ != nullptr) {
      slot = budget_->Take([this] {
        std::lock_guard<std::mutex> lock(mu_);
        return stop_->load() || next_ >= fetch_.size();
      });
      if (!slot.held()) {
        return;
      }
    }
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(slice_size_)]);
    for (;;) {
      size_t index = kNoRange;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stop_->load() && w == 0 && opening_) {
          opening_ = false;
          index = fetch_[0];
          active_[index] = true;
        } else if (!stop_->load()) {
          index = TakeLocked();
        }
      }
      if (index == kNoRange) {
        return;
      }
      if (Error err = FetchRange(bucket, index, buffer.get()); err.failed()) {
        std::lock_guard<std::mutex> lock(mu_);
        FailLocked(std::move(err));
        return;
      }
    }
  }

  // The range to fetch next: the next in order, unless the range that holds
  // the in-order pass back lags far behind (then, once, all it has left but
  // the slice it is reading), or none is left to take (then the back half of
  // what the range under way with the most left has left), when that is
  // worth a request of its own.
  size_t TakeLocked() {
    const bool none_left = next_ >= fetch_.size();
    size_t split = kNoRange;
    if (written_ - PrefixLocked() >= split_lag_ && prefix_range_ != kNoRange &&
        !cut_[prefix_range_]) {
      split = SplitLocked(prefix_range_, slice_size_, slice_size_);
    }
    if (split == kNoRange && none_left) {
      const size_t most = MostLeftLocked();
      if (most != kNoRange) {
        split = SplitLocked(most, (Left(most) + 1) / 2, smallest_split_);
      }
    }
    if (split != kNoRange || none_left) {
      return split;
    }
    active_[fetch_[next_]] = true;
    return fetch_[next_++];
  }

  // The range under way with the most bytes left, or none.
  size_t MostLeftLocked() const {
    size_t most = kNoRange;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (active_[i] && (most == kNoRange || Left(i) > Left(most))) {
        most = i;
      }
    }
    return most;
  }
  int64_t Left(size_t index) const { return ranges_[index].length - filled_[index]; }

  // Cuts what the range under way `index` has left beyond its next `keep`
  // bytes off into a range of its own, which the caller fetches; its
  // connection stops at the cut. It keeps at least the slice it may be
  // reading now; none is cut off when less than `least` would be.
  size_t SplitLocked(size_t index, int64_t keep, int64_t least) {
    if (index == kNoRange || !active_[index]) {
      return kNoRange;
    }
    const int64_t cut = Left(index) - std::max(keep, slice_size_);
    if (cut < least) {
      return kNoRange;
    }
    ByteRange& range = ranges_[index];
    range.length -= cut;
    const size_t split = AddRange({range.end(), cut}, 0);
    after_[split] = after_[index];
    after_[index] = split;
    active_[split] = true;
    cut_[index] = cut_[split] = true;
    return split;
  }

  // Adds a range that holds `filled` bytes already; its index. Its place in
  // the object's order is the caller's to link.
  size_t AddRange(const ByteRange& range, int64_t filled) {
    ranges_.push_back(range);
    filled_.push_back(filled);
    grown_.push_back(false);
    active_.push_back(false);
    cut_.push_back(false);
    after_.push_back(kNoRange);
    written_ += filled;
    return ranges_.size() - 1;
  }

  // One range: one GET, read in slices, each written at its offset as it
  // comes, up to where the range ends by then (another connection may have
  // taken over its end).
  Error FetchRange(const s3::Bucket& bucket, size_t index, char* buffer) {
    int64_t offset = 0;
    int64_t length = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      offset = ranges_[index].offset;
      length = ranges_[index].length;
    }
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
      written_ += static_cast<int64_t>(n.value());
      length = ranges_[index].length;
      active_[index] = done < length;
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
    while (prefix_range_ != kNoRange && filled_[prefix_range_] == ranges_[prefix_range_].length) {
      prefix_range_ = after_[prefix_range_];
    }
    if (prefix_range_ == kNoRange) {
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
        in_order != nullptr ? new char[static_cast<size_t>(read_back_block_)] : nullptr);
    int64_t handed = 0;
    while (handed < size_) {
      const int64_t prefix = WaitForPrefixBeyond(handed);
      if (prefix < 0) {
        return;
      }
      ReportWhole();
      while (handed < prefix) {
        const int64_t n = std::min(read_back_block_, prefix - handed);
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
  std::vector<size_t> fetch_;  // the ranges to fetch, in order
  int64_t slice_size_ = 0;
  int64_t smallest_split_ = 0;  // the least a range cut off another holds
  int64_t split_lag_ = 0;       // bytes written beyond the prefix before a cut
  const std::string etag_;
  std::unique_ptr<s3::ObjectReader> first_;
  PendingFile& file_;
  const std::function<void(int64_t)> reached_;
  const std::function<void(const ByteRange&)> whole_;
  progress::Counter* counter_;  // the caller's, for the workers' bytes
  s3::ConnectionBudget* budget_;  // of the connections beyond the first, or null
  const int64_t read_back_block_;  // bytes the in-order pass reads back at a time
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<s3::Bucket> buckets_;
  int64_t released_ = 0;  // the in-order pass's: bytes dropped from the page cache

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  // The object's pieces: those held already and the ranges to fetch, with
  // those cut off others at the end; after_ gives the one that follows each
  // in the object (kNoRange after the last).
  std::vector<ByteRange> ranges_;
  std::vector<size_t> after_;
  size_t next_ = 0;             // the next of fetch_ to take
  bool opening_ = false;        // fetch_[0] waits for the first worker
  size_t prefix_range_ = 0;     // the first range not yet wholly written
  std::vector<int64_t> filled_;  // bytes written from each range's start
  std::vector<bool> active_;     // being fetched by a connection now
  std::vector<bool> cut_;        // cut, or cut off another: not cut again for lag
  int64_t written_ = 0;          // bytes written (or held) in all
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
