/*
 * Exercises taking and returning slots, calling off a waiting Take, and eight threads competing
 * for three slots. A Slot owns its place, which returns on release, destruction or overwriting.
 * The tests read the outcome from held() and free().
 */
#include "platform/s3/connection_budget.h"

#include <atomic>
#include <vector>

#include "gtest/gtest.h"
#include "platform/ordered_run.h"

namespace qrw::s3 {
namespace {

TEST(ConnectionBudgetTest, SlotsAreTakenAndGivenBack) {
  ConnectionBudget budget(2);
  ConnectionBudget::Slot a = budget.TryTake();
  ConnectionBudget::Slot b = budget.Take();
  EXPECT_TRUE(a.held());
  EXPECT_TRUE(b.held());
  EXPECT_FALSE(budget.TryTake().held());
  EXPECT_EQ(budget.free(), 0);
  a.Release();
  EXPECT_EQ(budget.free(), 1);
  ConnectionBudget::Slot moved = std::move(b);
  EXPECT_FALSE(b.held());  // NOLINT(bugprone-use-after-move): moved from on purpose
  EXPECT_EQ(budget.free(), 1);
  // Overwriting a held slot gives it back, so free() goes from 1 to 2.
  moved = ConnectionBudget::Slot();
  EXPECT_EQ(budget.free(), 2);
  EXPECT_EQ(ConnectionBudget(0).slots(), 1);
}

TEST(ConnectionBudgetTest, TakeGivesUpWhenToldWhileNoneIsFree) {
  ConnectionBudget budget(1);
  ConnectionBudget::Slot held = budget.Take();
  int asked = 0;
  ConnectionBudget::Slot none = budget.Take([&] { return ++asked == 3; });
  EXPECT_FALSE(none.held());
  EXPECT_EQ(asked, 3);
}

// Many threads taking and giving back never hold more than the budget,
// and every one gets its turn.
TEST(ConnectionBudgetTest, NeverMoreHeldThanTheBudget) {
  ConnectionBudget budget(3);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> turns{0};
  RunWorkers(8, [&](size_t) {
    for (int i = 0; i < 200; ++i) {
      ConnectionBudget::Slot slot = budget.Take();
      const int now = ++holding;
      int seen = most.load();
      // A failed exchange reloads seen, so the loop ends once another thread has recorded a count
      // at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++turns;
      // Counted down while slot is still held, so holding never exceeds the slots taken.
      --holding;
    }
  });
  EXPECT_EQ(turns.load(), 8 * 200);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(budget.free(), 3);
}

}  // namespace
}  // namespace qrw::s3
