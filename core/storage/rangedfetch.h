// Fetching a large object as ranges on several connections at once.
//
// On a long or lossy link one TCP stream carries a fraction of the line, so
// an object of RangePlan::threshold bytes or more is fetched as ranges of
// up to range_size bytes on up to `concurrency` connections, each its own
// GET guarded with If-Match on the first reply's ETag (a changed object
// fails the fetch) and retried on its own by the S3 client. Each connection
// takes the next range when it has finished one, and writes what it
// receives straight into the file at its offset: no connection ever waits
// for another. Nor does the fetch wait for a slow one: a connection that is
// free takes over the end of the range that holds the in-order pass back
// once the others have run far ahead of it, and, when no range is left to
// take, the back half of what the range under way with the most left has
// left. The connection whose range was cut stops at the cut (and is closed,
// with what was on its way).
//
// The in-order writer (the digests) follows the contiguous written prefix
// of the file, reading it back in blocks (it was just written, so it comes
// from the page cache), so the digests come out exactly as from one stream
// and no byte is fetched twice. While it goes, the prefix it has read is
// handed to the kernel for writing back, so that the final flush of the file
// has little left to do.
//
// Memory is bounded: one read buffer per connection (slice_size bytes) and
// one block for the in-order pass (a smaller one for a copy with a budget,
// which may run beside others), whatever the object's size.
//
// An interrupt, or a failure of any range, stops all connections within
// about a second; the fetch then fails (with the first failure). The caller
// is told how far the in-order pass got (RangedProgress::reached) and how
// far each range is written from its start (RangedProgress::whole), so that
// it can keep those bytes of the file and fetch only the rest later
// (ContinueRanges). When a fetch stops, a range is under way on each
// connection: their written heads count as much as the prefix. A continued
// fetch fetches only the gaps, and the kept bytes are read back for the
// digests as the in-order pass reaches them, at disk speed, beside the
// fetch.
#ifndef QRW_CORE_STORAGE_RANGEDFETCH_H_
#define QRW_CORE_STORAGE_RANGEDFETCH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/byterange.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/pendingfile.h"
#include "platform/s3/connection_budget.h"
#include "platform/s3/object_body.h"
#include "platform/s3/session.h"

namespace qrw {

struct RangePlan {
  int64_t threshold = 0;   // objects this large or larger are fetched as ranges
  int64_t range_size = 0;  // bytes of each range (one GET) but the last
  int concurrency = 1;     // connections at most
  int64_t slice_size = 0;  // bytes of each connection's read buffer; 0: a default
  // When not 0, ranges shrink towards the object's end, each about a share
  // 1 / (2 x concurrency) of what is left, in whole multiples of this and
  // never above range_size, so that the connections finish together.
  int64_t smallest_range = 0;
  // When set, the connections beyond the fetch's first take a slot of this
  // budget each, before their first range (none once no range is left, or
  // the fetch has stopped), and give it back when they end; the first one
  // (which reads the first reply's body) is the transfer's own and never
  // waits. Null: `concurrency` connections, whatever else runs.
  s3::ConnectionBudget* budget = nullptr;
};

// The ranges of an object of `size` bytes, in order, without gaps.
std::vector<ByteRange> SplitIntoRanges(const RangePlan& plan, int64_t size);

// 64 MiB threshold; ranges of 16 MiB, shrinking to 2 MiB at the end;
// QRW_S3_MAX_CONCURRENCY connections (default 16), each reading in slices of
// 1 MiB; no budget.
RangePlan DefaultRangePlan();

// Whether an object of `size` bytes is fetched as ranges: at least the
// threshold, more than one connection, more than one range.
bool FetchesAsRanges(const RangePlan& plan, int64_t size);

// Whether the object of `size` bytes whose whole body `first` has been
// opened can be fetched as ranges: FetchesAsRanges, a body that says it is
// the whole object, and an ETag for the ranges' If-Match.
bool CanFetchAsRanges(const RangePlan& plan, int64_t size, const s3::ObjectReader& first);

// Where a ranged copy starts, and whom it tells of its progress.
struct RangedProgress {
  // The file's first `from` bytes hold the object's already: only the rest
  // is fetched.
  int64_t from = 0;
  // Whole ranges beyond `from` that the file holds already (sorted, apart,
  // within the object): not fetched, and read back for the in-order pass
  // when it reaches them.
  std::vector<ByteRange> kept;
  // Told, on the calling thread, each time the in-order pass has passed
  // more of the file: its first `bytes` bytes are written and whole.
  std::function<void(int64_t bytes)> reached;
  // Told, on the calling thread, of the bytes of a fetched range written
  // so far from its start (`range`, at the range's offset): whole in the
  // file. Each range that grows is told of again within about a tenth of a
  // second (and all once more after a failure, before the fetch returns).
  std::function<void(const ByteRange& range)> whole;
};

// Copies the object of `size` bytes whose whole body `first` has been
// opened (the first range is read from it; the rest of it is not taken)
// into `file` at the ranges' offsets and, in order, into `in_order` (when
// given; the written bytes are read back for it). Returns the bytes
// copied, always `size` on success.
Result<int64_t> FetchRanges(const s3::Bucket& bucket, const std::string& key, int64_t size,
                            std::unique_ptr<s3::ObjectReader> first, PendingFile& file,
                            io::Writer* in_order, const RangePlan& plan,
                            const RangedProgress& progress = {});

// Copies the rest of the object of `size` bytes whose ETag is `etag` into
// `file`, which holds its first progress.from bytes (less than `size`) and
// the ranges progress.kept already, as FetchRanges does; `in_order` gets
// the whole object, the kept bytes read back from the file in their place.
// The object must fetch as ranges (FetchesAsRanges).
Result<int64_t> ContinueRanges(const s3::Bucket& bucket, const std::string& key, int64_t size,
                               const std::string& etag, PendingFile& file, io::Writer* in_order,
                               const RangePlan& plan, const RangedProgress& progress);

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_RANGEDFETCH_H_
