/*
 * Works out how many bytes a download still has to fetch, holds that against the free space of its
 * folder, and words the refusals and reports that follow. RoomLedger does the same for downloads
 * side by side: Take waits until next_ reaches its order, then grants a Claim, refuses, or waits
 * for held claims to end. A Claim gives its bytes back when destroyed, which wakes the waiting
 * ones. One mutex guards the turn and the sums held. Each order has to end in Take or Pass, or the
 * later ones go on waiting.
 */
#include "core/partner/downloadroom.h"

#include <cerrno>
#include <chrono>

#include "core/storage/partialdownload.h"
#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/progress.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

// "1234567 bytes (1.2 MiB)".
std::string Figure(int64_t bytes) {
  return Sprintf("%d bytes (%s)", bytes, progress::FormatBytes(bytes));
}

// An empty string stands for a file that could not be opened or read to its end; ReplacedLine then
// reports the replacement, since it cannot tell that the bytes were the same.
std::string FileMd5(const std::string& path) {
  Result<io::File> file = io::File::OpenRegular(path);
  if (!file.ok()) {
    return "";
  }
  Digest md5(DigestAlgorithm::kMd5);
  return io::Copy(md5, file.value()).ok() ? md5.FinishHex() : "";
}

Error noRoom(const std::string& dir, const std::string& key, int64_t needed, int64_t free) {
  return Errorf("not enough room in %s: %s still needs %s, and only %s are free. Nothing was "
                "fetched; make room and run the download again.",
                dir, key, Figure(needed), Figure(free));
}

}  // namespace

int64_t BytesStillToFetch(const std::string& bucket, const S3Key& key, const std::string& path) {
  Result<PartialRecord> kept = ReadPartialRecord(PartialRecordPath(path));
  const PartialRecord object{bucket, key.Key, key.ETag, key.Size, 0, {}};
  // The record alone is not enough: with the partial file gone its bytes are gone too, and the
  // whole object counts again.
  if (kept.ok() && kept->SameObject(object) && fs::Stat(PartialFilePath(path)).ok()) {
    return key.Size - kept->KeptBytes();
  }
  return key.Size;
}

Error CheckRoom(const std::string& dir, const std::string& key, int64_t needed) {
  Result<int64_t> free = fs::FreeSpace(dir);
  if (!free.ok() || needed <= free.value()) {
    return {};
  }
  return noRoom(dir, key, needed, free.value());
}

std::optional<std::string> DiskFullLine(const Error& failure, const std::string& bucket,
                                        const S3Key& key, const std::string& path) {
  const std::string dir = filepath::Dir(path);
  const int64_t needed = BytesStillToFetch(bucket, key, path);
  Result<int64_t> free = fs::FreeSpace(dir);
  // ENOSPC is proof by itself, even if space has been freed since. Any other failure counts as a
  // full disk only when the free space is known and too small: a reset connection with 10 bytes
  // needed and 100 free gives no line.
  if (failure.errnum() != ENOSPC && (!free.ok() || needed <= free.value())) {
    return std::nullopt;
  }
  std::string line = Sprintf("The disk of %s is full: %s still needs %s%s.", dir, key.Key,
                             Figure(needed),
                             free.ok() ? Sprintf(", and %s are free", Figure(free.value())) : "");
  if (fs::Stat(PartialFilePath(path)).ok()) {
    line += Sprintf(" What was fetched is kept in %s, with its record %s, for a later run once "
                    "there is room; deleting the two gives their space back.",
                    PartialFilePath(path), PartialRecordPath(path));
  } else {
    line += " Nothing of it was kept.";
  }
  return line;
}

RoomLedger::RoomLedger(FreeSpaceOf freeSpace)
    : freeSpace_(freeSpace ? std::move(freeSpace) : FreeSpaceOf(fs::FreeSpace)) {}

RoomLedger::Claim& RoomLedger::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The claim held so far is given back before the new one is taken over, or its bytes would
    // stay counted in the ledger. Clearing the other's ledger_ below keeps the same bytes from
    // being given back twice.
    if (ledger_ != nullptr) ledger_->giveBack(bytes_);
    ledger_ = other.ledger_;
    bytes_ = other.bytes_;
    other.ledger_ = nullptr;
  }
  return *this;
}

RoomLedger::Claim::~Claim() {
  if (ledger_ != nullptr) ledger_->giveBack(bytes_);
}

Result<RoomLedger::Claim> RoomLedger::Take(size_t order, const std::string& dir,
                                           const std::string& key, int64_t needed) {
  // How often a waiting claim looks for an interrupt.
  constexpr std::chrono::milliseconds kAskEvery(100);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Interrupted()) {
      // An interrupted name still passes its turn, or the names behind it would wait for an order
      // that no longer comes.
      passLocked(order);
      return InterruptedError();
    }
    if (next_ == order) {
      // Asked without the lock: a file system may take its time to answer.
      lock.unlock();
      const Result<int64_t> free = freeSpace_(dir);
      lock.lock();
      const int64_t held = held_;
      // With 100 bytes free and 60 held, a claim of 40 is granted (40 + 60 = 100). One of 50
      // beside both waits (50 + 100 = 150) and is granted once the 60 have ended (50 + 40 = 90).
      if (!free.ok() || needed + held <= free.value()) {
        held_ += needed;
        ++claims_;
        passLocked(order);
        return Claim(this, needed);
      }
      // With no claim held none can end, so waiting would bring nothing. Claims are counted apart
      // from their bytes because a claim of 0 bytes leaves held_ unchanged.
      if (claims_ == 0) {
        passLocked(order);
        return noRoom(dir, key, needed, free.value());
      }
    }
    // The wait is timed because an interrupt does not signal changed_; each round also asks for
    // the free space anew.
    changed_.wait_for(lock, kAskEvery);
  }
}

void RoomLedger::Pass(size_t order) {
  std::lock_guard<std::mutex> lock(mutex_);
  passLocked(order);
}

void RoomLedger::passLocked(size_t order) {
  // An order whose turn is over is ignored, so a Pass after a granted Take changes nothing. Orders
  // passed early are stored: with next_ at 2, passing 3 only stores it, and passing 2 then moves
  // next_ to 4.
  if (order >= next_) passed_.insert(order);
  while (!passed_.empty() && *passed_.begin() == next_) {
    passed_.erase(passed_.begin());
    ++next_;
  }
  changed_.notify_all();
}

void RoomLedger::giveBack(int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
    --claims_;
  }
  changed_.notify_all();
}

// To be called before the download takes the name, as afterwards the old file can no longer be
// looked at.
ReplacedFile LookAtReplacedFile(const std::string& path, int64_t objectSize) {
  ReplacedFile before;
  // A link at the name is replaced, not written through: no file of the
  // user's bytes is lost with it.
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info.ok() || !info->is_regular()) {
    return before;
  }
  before.exists = true;
  before.size = info->size;
  if (info->size == objectSize) {
    before.md5 = FileMd5(path);
  }
  return before;
}

std::optional<std::string> ReplacedLine(const ReplacedFile& before, const std::string& path,
                                        const std::string& newMd5) {
  if (!before.exists) {
    return std::nullopt;
  }
  // An empty MD5 means that the old bytes were not compared, so it must not count as a match.
  if (!before.md5.empty() && before.md5 == newMd5) {
    return std::nullopt;  // nothing was lost: the "[OK]" line confirms it
  }
  return Sprintf("Replaced %s, which held %s before.", path, Figure(before.size));
}

}  // namespace qrw
