// What a download asks of the local disk before it starts, and what it tells
// the user about it afterwards:
//
//   - the bytes still to fetch (the object less what a partial download of
//     the same object kept) must fit in the free space of the download
//     directory, or the download is refused before a byte is fetched, with
//     both figures;
//   - a fetch that failed on a full disk gets a line naming the partial
//     file and its record that hold what was fetched, the space still
//     needed, and that deleting the two gives the space back;
//   - a file that the download replaced is named with its old size; one
//     that already held the object's bytes gets no line (nothing was lost,
//     and the program's "[OK]" line confirms it);
//   - downloads side by side claim their room from one RoomLedger, so that
//     together they do not overrun the disk.
#ifndef QRW_CORE_PARTNER_DOWNLOADROOM_H_
#define QRW_CORE_PARTNER_DOWNLOADROOM_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/storage/s3client.h"
#include "platform/error.h"

namespace qrw {

// The bytes of `key` of `bucket` still to fetch into `path`.
int64_t BytesStillToFetch(const std::string& bucket, const S3Key& key, const std::string& path);

// An error when `needed` bytes do not fit in the free space of `dir` (none
// when they do, or when the free space cannot be told: the fetch then finds
// out).
Error CheckRoom(const std::string& dir, const std::string& key, int64_t needed);

// For a fetch of `key` into `path` that failed with `failure`: the line to
// write when the disk is full, else nothing.
std::optional<std::string> DiskFullLine(const Error& failure, const std::string& bucket,
                                        const S3Key& key, const std::string& path);

// The file a download is about to replace, as it was before.
struct ReplacedFile {
  bool exists = false;
  int64_t size = 0;
  std::string md5;  // of its bytes, read only when its size is the object's
};
// The regular file at `path`, if any; its MD5 when it has `objectSize` bytes.
ReplacedFile LookAtReplacedFile(const std::string& path, int64_t objectSize);
// The line about it once the download of bytes with MD5 `newMd5` succeeded,
// or nothing when there was no file or it held the same bytes.
std::optional<std::string> ReplacedLine(const ReplacedFile& before, const std::string& path,
                                        const std::string& newMd5);

// The room that the downloads of one run claim while they go side by side.
// The names claim in the run's order: each waits until every earlier one
// has claimed its room or passed (Pass: it needs none, or failed before).
// A claim is granted when its bytes and those of every claim still held
// fit in the free space now; the bytes the downloads under way have written
// already then count twice, so a claim that does not fit waits for claims
// to end instead of failing. Only one that does not fit with none held is
// refused, with CheckRoom's error: the same outcome as one download after
// the other. Later names wait meanwhile, so none overtakes it. Thread-safe.
class RoomLedger {
 public:
  using FreeSpaceOf = std::function<Result<int64_t>(const std::string& dir)>;
  // `freeSpace`: the free bytes of a folder's file system (fs::FreeSpace).
  explicit RoomLedger(FreeSpaceOf freeSpace = nullptr);
  RoomLedger(const RoomLedger&) = delete;
  RoomLedger& operator=(const RoomLedger&) = delete;

  // Gives its bytes back when destroyed.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept : ledger_(other.ledger_), bytes_(other.bytes_) {
      other.ledger_ = nullptr;
    }
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

   private:
    friend class RoomLedger;
    Claim(RoomLedger* ledger, int64_t bytes) : ledger_(ledger), bytes_(bytes) {}
    RoomLedger* ledger_ = nullptr;
    int64_t bytes_ = 0;
  };

  // Claims `needed` bytes of `dir`'s file system for `key`, the name at
  // `order` (0, 1, 2, ... in the run's order); after an interrupt, an
  // error of kind kInterrupted.
  Result<Claim> Take(size_t order, const std::string& dir, const std::string& key,
                     int64_t needed);
  // The name at `order` claims nothing (any more); its turn passes.
  void Pass(size_t order);

 private:
  void giveBack(int64_t bytes);
  void passLocked(size_t order);

  const FreeSpaceOf freeSpace_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;             // the first order whose turn has not passed
  std::set<size_t> passed_;     // orders beyond next_ whose turn has passed
  int64_t held_ = 0;            // bytes of the claims held
  int claims_ = 0;              // claims held
};

}  // namespace qrw

#endif  // QRW_CORE_PARTNER_DOWNLOADROOM_H_
