/*
 * Counts bytes per thread and draws them as one terminal line that is rewritten in place. Copy
 * loops add to whatever counter their thread has current, and a drawing thread, started only when
 * the descriptor is a wanted terminal, reads the counter being shown. The line's state and its
 * terminal writes are guarded by one mutex, so a redraw cannot slip in after a caller has hidden
 * the line. The counter is atomic and is updated without that lock.
 */
#include "platform/progress.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/printable.h"

namespace qrw::progress {
namespace {

thread_local Counter* current = nullptr;

constexpr char kEraseLine[] = "\r\033[K";
constexpr size_t kDefaultWidth = 80;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // a progress line is not worth an error
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Columns of the terminal less one, so that the line never wraps.
size_t TerminalWidth(int fd) {
  winsize size{};
  // A reported width of 0 or 1 leaves no room to draw, so it is treated like a failed ioctl: 79
  // columns.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
    return size.ws_col - 1u;
  }
  return kDefaultWidth - 1;
}

std::string FormatDuration(double seconds) {
  // The cap (359999 s is 99:59:59) comes before the cast, because a tiny rate can give a quotient
  // too large for int64_t.
  const auto total = static_cast<int64_t>(std::min(seconds, 359999.0));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  }
  return text;
}

// `text` cut to at most `width` bytes, never inside a UTF-8 sequence.
std::string Cut(std::string text, size_t width) {
  if (text.size() <= width) {
    return text;
  }
  size_t end = width;
  // text[end] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so it moves back to the lead byte, which is dropped too.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

}  // namespace

Counter* CurrentCounter() { return current; }

// Saving the previous counter lets scopes nest; they must end in reverse order on the thread that
// opened them.
CountOn::CountOn(Counter* counter) : previous_(current) { current = counter; }

CountOn::~CountOn() { current = previous_; }

void CountBytes(int64_t n) {
  if (Counter* counter = current) {
    counter->Add(n);
  }
}

bool Wanted(int fd) { return isatty(fd) == 1 && std::getenv("QRW_NO_PROGRESS") == nullptr; }

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string Render(std::string_view name, int64_t done, int64_t total, double bytesPerSecond,
                   size_t width) {
  std::string text = PrintableName(name);  // a name's escape sequences are shown, not obeyed
  text += "  " + FormatBytes(done);
  if (total > 0) {
    const double fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total),
                                       0.0, 1.0);
    text += " / " + FormatBytes(total) + "  " +
            std::to_string(static_cast<int>(fraction * 100)) + "%";
  }
  if (bytesPerSecond > 0) {
    text += "  " + FormatBytes(static_cast<int64_t>(bytesPerSecond)) + "/s";
    if (total > 0) {
      const double left = static_cast<double>(std::max<int64_t>(total - done, 0));
      text += "  " + FormatDuration(left / bytesPerSecond) + " left";
    }
  }
  return Cut(std::move(text), width);
}

Line::Line() : Line(Options{}) {}

Line::Line(Options options) : options_(options), enabled_(Wanted(options.fd)) {
  if (enabled_) {
    thread_ = std::thread(&Line::Run, this);
  }
}

Line::~Line() {
  if (!enabled_) {
    return;
  }
  {
    // The lock is released before the join, since Run needs it to wake and see stopping_.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    EraseLocked();
  }
  changed_.notify_all();
  thread_.join();
}

void Line::Show(std::string name, const Counter* counter, int64_t total) {
  if (!enabled_) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  EraseLocked();
  name_ = std::move(name);
  counter_ = counter;
  // Bytes counted before this moment show as done but stay out of the rate: 512 at the start and
  // 1024 a second later give 512 B/s.
  start_bytes_ = counter->Get();
  total_ = total;
  shown_at_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

void Line::Hide() {
  if (!enabled_) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Run draws nothing while this is null, so the counter may be destroyed once Hide returns.
  counter_ = nullptr;
  EraseLocked();
}

// Called with mutex_ held.
void Line::EraseLocked() {
  if (drawn_) {
    WriteAll(options_.fd, kEraseLine);
    drawn_ = false;
  }
}

// Called with mutex_ held.
void Line::Draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - shown_at_).count();
  const int64_t done = counter_->Get();
  const double rate = seconds > 0 ? static_cast<double>(done - start_bytes_) / seconds : 0;
  std::string text = "\r";
  text.append(Render(name_, done, total_, rate, TerminalWidth(options_.fd))).append("\033[K");
  WriteAll(options_.fd, text);
  drawn_ = true;
}

void Line::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The wait gives up mutex_ while asleep. It may end early, by a notify or spuriously, so
    // stopping, the counter and the delay are checked anew each round.
    changed_.wait_for(lock, options_.interval);
    if (stopping_ || counter_ == nullptr) {
      continue;
    }
    if (std::chrono::steady_clock::now() - shown_at_ >= options_.delay) {
      Draw();
    }
  }
}

}  // namespace qrw::progress
