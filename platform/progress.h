// Progress of long work on a terminal: one line on standard error, redrawn
// in place, that says what is being worked on, how many bytes are done out
// of how many, the rate and the time left.
//
//   progress::Counter bytes;
//   progress::Line line;                     // nothing unless stderr is a terminal
//   line.Show("miami.big.tar", &bytes, totalBytes);
//   {
//     progress::CountOn counting(&bytes);    // io::Copy on this thread counts
//     DoTheWork();
//   }
//   line.Hide();                             // erased before our own output
//   std::cout << "[PASS] ...\n";
//
// The line appears only when standard error is a terminal and the
// environment variable QRW_NO_PROGRESS is not set, and only for work that
// is still going after a delay (1 s), so that quick work shows nothing. It
// is redrawn at most 10 times a second by a thread of its own, cut to the
// terminal's width, and erased (carriage return, clear to the end of the
// line) before anything else is written. Output that goes to a file or a
// pipe never carries it.
#ifndef QRW_PLATFORM_PROGRESS_H_
#define QRW_PLATFORM_PROGRESS_H_

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qrw::progress {

// Bytes of work done: added to by the threads doing the work, read by the
// line that shows them.
class Counter {
 public:
  void Add(int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Get() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> bytes_{0};
};

// The counter that CountBytes adds to on the calling thread; none unless a
// CountOn is alive on it.
Counter* CurrentCounter();

// Makes `counter` the calling thread's current counter for its lifetime;
// the one before comes back afterwards. Work split over several threads
// stays counted when each worker starts with
//   progress::CountOn counting(callersCounter);   // CurrentCounter() of the caller
class CountOn {
 public:
  explicit CountOn(Counter* counter);
  ~CountOn();
  CountOn(const CountOn&) = delete;
  CountOn& operator=(const CountOn&) = delete;

 private:
  Counter* previous_;
};

// Adds `n` bytes to the calling thread's current counter, if any. Costs one
// thread-local read when there is none, so any copy loop may call it.
void CountBytes(int64_t n);

// Progress may be shown on `fd`: it is a terminal and QRW_NO_PROGRESS is not
// set.
bool Wanted(int fd = STDERR_FILENO);

// "512 B", "1.5 KiB", "20.0 MiB", "3.2 GiB", ...
std::string FormatBytes(int64_t bytes);

// The text of the line, cut to `width` bytes:
//   "<name>  <done> / <total>  <percent>%  <rate>/s  <m:ss> left"
// or, when `total` is not known (0 or less), "<name>  <done>  <rate>/s".
// The rate and the time left are left out until the rate is above 0.
std::string Render(std::string_view name, int64_t done, int64_t total, double bytesPerSecond,
                   size_t width);

class Line {
 public:
  struct Options {
    int fd = STDERR_FILENO;
    std::chrono::milliseconds delay{1000};    // shown only for work that takes longer
    std::chrono::milliseconds interval{100};  // time between two redraws
  };

  // A line on standard error with the usual delay and rate.
  Line();
  // A line on `options.fd`, drawn only when Wanted(options.fd).
  explicit Line(Options options);
  // Erases the line when it is drawn.
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // From now on shows the work `name`: the bytes of `counter` out of `total`
  // (0 when not known), at the rate the counter gains them from this moment
  // on. Replaces what was shown; the delay starts anew. `counter` must
  // outlive the showing (until the next Show, Hide or the end of the line).
  void Show(std::string name, const Counter* counter, int64_t total);

  // Erases the line when it is drawn and shows nothing until the next Show.
  // Returns once the line is off the terminal, so that the caller's next
  // output is not mixed with it.
  void Hide();

 private:
  void Draw();
  void EraseLocked();  // the line, if drawn, erased
  void Run();

  const Options options_;
  const bool enabled_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::string name_;
  const Counter* counter_ = nullptr;
  int64_t start_bytes_ = 0;
  int64_t total_ = 0;
  std::chrono::steady_clock::time_point shown_at_;
  std::thread thread_;
};

}  // namespace qrw::progress

#endif  // QRW_PLATFORM_PROGRESS_H_
