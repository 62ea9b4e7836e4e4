/*
 * Checks the rendered text against exact strings, the counting with real threads, and the drawn
 * line through a pseudo-terminal. Tests that expect a terminal to be accepted first unset
 * QRW_NO_PROGRESS, and do so before building a Line, which reads it only in its constructor.
 * Delays and intervals are passed in so that no test waits for the usual second.
 */
#include "platform/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/pseudo_terminal.h"
#include "testing/scoped_env.h"

namespace qrw::progress {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qrw::testing::PseudoTerminal;
using qrw::testing::ScopedEnv;

// Worked rows: 3 GiB left at 100 MiB/s is 30.72 s, cut to 0:30; 5 GiB at 1 MiB/s is 5120 s, or
// 1:25:20; 5 of 4 GiB is held at 100% with 0:00 left.
TEST(ProgressTest, RenderedLines) {
  struct Case {
    int64_t done;
    int64_t total;
    double rate;
    size_t width;
    const char* line;
  };
  const Case cases[] = {
      {512, 0, 0, 80, "bag.tar  512 B"},
      {3 << 20, 0, 1.5 * (1 << 20), 80, "bag.tar  3.0 MiB  1.5 MiB/s"},
      {1 << 30, int64_t{4} << 30, 100 << 20, 80,
       "bag.tar  1.0 GiB / 4.0 GiB  25%  100.0 MiB/s  0:30 left"},
      {int64_t{5} << 30, int64_t{4} << 30, 1 << 20, 80,
       "bag.tar  5.0 GiB / 4.0 GiB  100%  1.0 MiB/s  0:00 left"},
      {0, int64_t{5} << 30, 1 << 20, 80, "bag.tar  0 B / 5.0 GiB  0%  1.0 MiB/s  1:25:20 left"},
      {0, int64_t{900} << 40, 1, 80, "bag.tar  0 B / 900.0 TiB  0%  1 B/s  99:59:59 left"},
      {1 << 30, int64_t{4} << 30, 100 << 20, 20, "bag.tar  1.0 GiB / 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render("bag.tar", c.done, c.total, c.rate, c.width), c.line);
  }
  // A cut never splits a character of a name.
  EXPECT_EQ(Render("b\xc3\xa4g", 0, 0, 0, 2), "b");
  // A name's control bytes are shown escaped, never sent to the terminal.
  EXPECT_EQ(Render("e\x1b[2J.tar", 0, 0, 0, 80), "e\\x1b[2J.tar  0 B");
}

// The outer counter gets 1 and 2, as leaving the nested scope restores it. The inner one gets 10
// and the 1000 of the worker that was handed the pointer; 5, 100 and 7 reach neither.
TEST(ProgressTest, BytesCountOnlyWhereACounterIsSet) {
  Counter outer;
  Counter inner;
  CountBytes(5);  // none set: dropped
  {
    CountOn counting(&outer);
    CountBytes(1);
    {
      CountOn nested(&inner);
      CountBytes(10);
      std::thread([] { CountBytes(100); }).join();  // another thread has its own
      std::thread([counter = CurrentCounter()] {
        CountOn carried(counter);
        CountBytes(1000);
      }).join();
    }
    CountBytes(2);
  }
  CountBytes(7);
  EXPECT_EQ(outer.Get(), 3);
  EXPECT_EQ(inner.Get(), 1010);
}

// On a terminal the line comes after the delay, is redrawn in place and is
// erased by Hide, after which nothing more is drawn.
TEST(ProgressTest, LineIsDrawnInPlaceAndErased) {
  ScopedEnv env({});
  env.Unset("QRW_NO_PROGRESS");
  PseudoTerminal tty;
  Counter bytes;
  bytes.Add(512);  // done before the line was shown
  Line line({tty.slave(), 0ms, 10ms});
  line.Show("miami.bag.tar", &bytes, 2048);
  // A redraw may come before this and show 25%, so the test waits for 50%, which is (512 + 512) /
  // 2048.
  bytes.Add(512);
  std::string shown = tty.ReadUntil("50%  ", 5s);
  shown = tty.ReadUntil(" left\033[K", 5s);
  EXPECT_THAT(shown, StartsWith("\rmiami.bag.tar  "));
  EXPECT_THAT(shown, HasSubstr("\rmiami.bag.tar  1.0 KiB / 2.0 KiB  50%  "));
  EXPECT_THAT(shown, HasSubstr(" left\033[K"));
  line.Hide();
  shown = tty.ReadUntil("", 100ms);
  // The first clear ends the last redraw; the carriage return and second clear come from Hide.
  EXPECT_THAT(shown, EndsWith("\033[K\r\033[K"));
  EXPECT_EQ(tty.ReadUntil("", 100ms), shown);  // nothing after the erase
}

TEST(ProgressTest, QuickWorkShowsNothing) {
  ScopedEnv env({});
  env.Unset("QRW_NO_PROGRESS");
  PseudoTerminal tty;
  Counter bytes;
  {
    // With a delay of 10 s the drawing thread wakes repeatedly during the 100 ms of work but never
    // draws, so Hide has nothing to erase.
    Line line({tty.slave(), 10s, 10ms});
    line.Show("miami.bag.tar", &bytes, 100);
    bytes.Add(50);
    std::this_thread::sleep_for(100ms);
    line.Hide();
  }
  EXPECT_EQ(tty.ReadUntil("", 100ms), "");
}

TEST(ProgressTest, NothingOnAPipeOrWhenTurnedOff) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  PseudoTerminal tty;
  ScopedEnv env({std::pair<std::string, std::string>("QRW_NO_PROGRESS", "")});
  EXPECT_FALSE(Wanted(pipeFds[1]));
  EXPECT_FALSE(Wanted(tty.slave()));
  Counter bytes;
  {
    Line onPipe({pipeFds[1], 0ms, 10ms});
    Line turnedOff({tty.slave(), 0ms, 10ms});
    onPipe.Show("a", &bytes, 10);
    turnedOff.Show("b", &bytes, 10);
    bytes.Add(5);
    std::this_thread::sleep_for(100ms);
  }
  // Both lines are gone by now, so nothing else writes here. With the write end closed, reading
  // the empty pipe returns 0 instead of blocking.
  close(pipeFds[1]);
  char buf[16];
  EXPECT_EQ(read(pipeFds[0], buf, sizeof buf), 0);
  close(pipeFds[0]);
  EXPECT_EQ(tty.ReadUntil("", 100ms), "");
  env.Unset("QRW_NO_PROGRESS");
  EXPECT_TRUE(Wanted(tty.slave()));
}

}  // namespace
}  // namespace qrw::progress
