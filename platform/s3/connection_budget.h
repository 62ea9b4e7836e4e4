// The connections a whole run may keep open at once, shared out among its
// transfers.
//
// A program that moves several files side by side (qrw_upload and
// qrw_download given several names) has one budget of
// QRW_S3_MAX_CONCURRENCY connections for all of them: each file's own
// connection takes a slot, and so does every further connection a large
// file's parts or ranges open beside it. A file thus always has its one
// connection, and the slots the other files leave free go to the parts
// and ranges of the large ones, so that the run never holds more than the
// budget.
//
//   ConnectionBudget budget(16);
//   ConnectionBudget::Slot mine = budget.Take([] { return Interrupted(); });
//   ...                                   // the file's own connection
//   // a further connection of the same file, on another thread:
//   ConnectionBudget::Slot more = budget.Take([&] { return queue.empty(); });
//   if (!more.held()) return;             // nothing left to do for it
//
// A slot is given back when its Slot is destroyed (or Release()d). Take
// waits for a free slot, asking `give_up` each time one is given back and
// at least every 50 ms; a Slot that does not hold one comes back once
// give_up is true. Thread-safe.
#ifndef QRW_PLATFORM_S3_CONNECTION_BUDGET_H_
#define QRW_PLATFORM_S3_CONNECTION_BUDGET_H_

#include <condition_variable>
#include <functional>
#include <mutex>

namespace qrw::s3 {

class ConnectionBudget {
 public:
  // At least one slot.
  explicit ConnectionBudget(int slots);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }

    bool held() const { return budget_ != nullptr; }
    void Release();

   private:
    friend class ConnectionBudget;
    explicit Slot(ConnectionBudget* budget) : budget_(budget) {}
    ConnectionBudget* budget_ = nullptr;
  };

  // A slot when one is free now, else one that is not held.
  Slot TryTake();
  // A slot once one is free, or one not held once give_up() is true (when
  // given; without it Take waits for a slot).
  Slot Take(const std::function<bool()>& give_up = nullptr);

  int slots() const { return slots_; }
  int free() const;

 private:
  void giveBack();

  const int slots_;
  mutable std::mutex mutex_;
  std::condition_variable given_back_;
  int free_;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_CONNECTION_BUDGET_H_
