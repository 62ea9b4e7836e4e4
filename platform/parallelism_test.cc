/*
 * Checks each task's share against this machine's own core count, so the expectations hold on any
 * hardware.
 */
#include "platform/parallelism.h"

#include <gtest/gtest.h>

#include <thread>

namespace qrw {
namespace {

TEST(ParallelismTest, CoresAreSharedOutAmongTasks) {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  EXPECT_EQ(ThreadsPerTask(), cores);
  SetConcurrentTasks(2);
  EXPECT_EQ(ThreadsPerTask(), std::max<size_t>(cores / 2, 1));
  SetConcurrentTasks(cores * 4);
  EXPECT_EQ(ThreadsPerTask(), 1u);
  SetConcurrentTasks(0);
  EXPECT_EQ(ThreadsPerTask(), cores);
  // The count outlives the test, so it goes back to its initial value.
  SetConcurrentTasks(1);
}

}  // namespace
}  // namespace qrw
