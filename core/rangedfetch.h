// Fetching a large object as ranges on several connections at once.
//
// On a long or lossy link one TCP stream carries a fraction of the line, so
// an object of RangePlan::threshold bytes or more is fetched as ranges of
// range_size bytes on up to `concurrency` connections, each range its own
// GET guarded with If-Match on the first reply's ETag (a changed object
// fails the fetch) and retried on its own by the S3 client. A range is read
// in slices, each into a buffer of a fixed pool, written at its offset into
// the file, and handed in order, once, from the buffer to a writer that
// follows the contiguous written prefix (the digests), so the bytes come out
// exactly as from one stream and none is fetched twice.
//
// Memory is bounded by the pool (slice_size x buffers): a slice holds its
// buffer until it has been handed on; a connection that finds no free
// buffer waits (its transfer paused), except that the last free buffer is
// kept for the slice the writer waits for, so the fetch always moves on.
//
// An interrupt, or a failure of any range, stops all connections within
// about a second; the fetch then fails (with the first failure) and the
// caller's temporary file is removed with it.
#ifndef QRW_CORE_RANGEDFETCH_H_
#define QRW_CORE_RANGEDFETCH_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/pendingfile.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/s3/client.h"

namespace qrw {

struct RangePlan {
  int64_t threshold = 0;   // objects this large or larger are fetched as ranges
  int64_t range_size = 0;  // bytes of each range (one GET) but the last
  int concurrency = 1;     // connections at most
  int64_t slice_size = 0;  // bytes of each buffer; 0: the range size
  int64_t buffers = 0;     // buffers in the pool; at least 2 per connection
};

// 64 MiB threshold; QRW_S3_MAX_CONCURRENCY connections (default 8); a pool
// of 32 MiB in slices of up to 1 MiB; ranges small enough that one range of
// every connection fits in the pool (3 MiB at 8 connections, at most 16).
RangePlan DefaultRangePlan();

// Whether an object of `size` bytes is fetched as ranges: at least the
// threshold, more than one connection, more than one range.
bool FetchesAsRanges(const RangePlan& plan, int64_t size);

// Copies the object of `size` bytes whose whole body `first` has been
// opened (the first range is read from it; the rest of it is not taken)
// into `file` at the ranges' offsets (when given) and, in order, into
// `in_order`. Returns the bytes copied, always `size` on success.
Result<int64_t> FetchRanges(const s3::Bucket& bucket, const std::string& key, int64_t size,
                            std::unique_ptr<s3::ObjectReader> first, PendingFile* file,
                            io::Writer& in_order, const RangePlan& plan);

}  // namespace qrw

#endif  // QRW_CORE_RANGEDFETCH_H_
