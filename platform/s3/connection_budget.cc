#include "platform/s3/connection_budget.h"

#include <algorithm>
#include <chrono>

namespace qrw::s3 {

namespace {
// How often a waiting Take asks whether to give up, when no slot comes back.
constexpr std::chrono::milliseconds kAskEvery(50);
}  // namespace

ConnectionBudget::ConnectionBudget(int slots) : slots_(std::max(slots, 1)), free_(slots_) {}

ConnectionBudget::Slot& ConnectionBudget::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    other.budget_ = nullptr;
  }
  return *this;
}

void ConnectionBudget::Slot::Release() {
  if (budget_ != nullptr) {
    budget_->giveBack();
    budget_ = nullptr;
  }
}

ConnectionBudget::Slot ConnectionBudget::TryTake() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_ == 0) {
    return Slot();
  }
  --free_;
  return Slot(this);
}

ConnectionBudget::Slot ConnectionBudget::Take(const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (free_ == 0) {
    // give_up is asked without the lock: it may look at the caller's own
    // state, which may in turn give a slot back.
    lock.unlock();
    if (give_up && give_up()) {
      return Slot();
    }
    lock.lock();
    if (free_ == 0) {
      given_back_.wait_for(lock, kAskEvery);
    }
  }
  --free_;
  return Slot(this);
}

int ConnectionBudget::free() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_;
}

void ConnectionBudget::giveBack() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }
  given_back_.notify_one();
}

}  // namespace qrw::s3
