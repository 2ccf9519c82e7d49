/*
 * Keeps the state of one phase under a mutex and writes it to a stream, as a line redrawn in place
 * or as occasional log lines. Calls that report progress store it and then let redrawIfDue()
 * decide by mode and clock whether to write. A ticker thread goes the same way through tick(), so
 * it must be gone before the line it refers to.
 */
#include "driver/progress_line.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sylvara {

namespace {

// A phase shorter than this shows nothing; a line redrawn more often than kRedraw flickers and
// costs the terminal more than it tells.
constexpr std::chrono::milliseconds kDelay(1000);
constexpr std::chrono::milliseconds kRedraw(100);
// A log is read after the fact: a line for every phase that lasts would bury the messages, so
// only one past a minute gets them, every ten seconds.
constexpr std::chrono::seconds kLogDelay(60);
constexpr std::chrono::seconds kLogEvery(10);

}  // namespace

ProgressLine::ProgressLine(std::ostream& err, ProgressMode mode, Clock clock)
    : err_(err), mode_(mode), clock_(std::move(clock)) {}

ProgressLine::~ProgressLine() { end(); }

void ProgressLine::begin(const std::string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  erase();
  phase_ = name;
  started_ = clock_();
  // drawn_, done_ and unit_ may keep values of the previous phase: drawn_ counts only once line_
  // is filled or logged_ is set, the other two only while total_ is above 0.
  logged_ = false;
  fraction_ = -1.0;
  total_ = 0;
}

void ProgressLine::count(std::size_t done, std::size_t total, const std::string& unit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  done_ = done;
  total_ = total;
  unit_ = unit;
  redrawIfDue();
}

void ProgressLine::report(double fraction) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // std::clamp would let NaN through, and text() would then drop the percentage already known.
  if (!std::isnan(fraction)) {
    fraction_ = std::clamp(fraction, 0.0, 1.0);
  }
  redrawIfDue();
}

void ProgressLine::tick() {
  const std::lock_guard<std::mutex> lock(mutex_);
  redrawIfDue();
}

void ProgressLine::end() {
  const std::lock_guard<std::mutex> lock(mutex_);
  erase();
  phase_.clear();
}

ProgressReport ProgressLine::reporter() {
  return [this](double fraction) { report(fraction); };
}

bool ProgressLine::shown() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !line_.empty();
}

std::string ProgressLine::text(std::chrono::steady_clock::time_point now) const {
  std::string t = phase_ + "... ";
  if (total_ > 0) {
    const auto seconds = std::chrono::duration<double>(now - started_).count();
    t += std::to_string(done_) + " of " + std::to_string(total_) + " " + unit_ + ", " +
         std::to_string(static_cast<long long>(seconds)) + " s";
    if (done_ > 0 && done_ < total_) {
      // For 120 of 1000 after 17 s, 17 / 120 * 880 is about 124.7, shown as "2 min 05 s".
      const double left =
          seconds / static_cast<double>(done_) * static_cast<double>(total_ - done_);
      t += ", about " + durationText(left) + " left";
    }
    return t;
  }
  if (fraction_ >= 0.0) {
    // Rounded down, so that 100% means done.
    t += std::to_string(static_cast<int>(std::floor(fraction_ * 100.0))) + "%, ";
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_);
  return t + std::to_string(seconds.count()) + " s";
}

std::string durationText(double seconds) {
  // Rounding comes before the form is chosen, so 59.6 gives "1 min 00 s" and not "60 s".
  const long long s = std::llround(std::max(0.0, seconds));
  if (s < 60) {
    return std::to_string(s) + " s";
  }
  const auto twoDigits = [](long long n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  if (s < 3600) {
    return std::to_string(s / 60) + " min " + twoDigits(s % 60) + " s";
  }
  return std::to_string(s / 3600) + " h " + twoDigits((s % 3600) / 60) + " min";
}

void ProgressLine::redrawIfDue() {
  if (mode_ == ProgressMode::kLog) {
    logIfDue();
  }
  if (mode_ != ProgressMode::kTerminal || phase_.empty()) {
    return;
  }
  const std::chrono::steady_clock::time_point now = clock_();
  if (now - started_ < kDelay || (!line_.empty() && now - drawn_ < kRedraw)) {
    return;
  }
  const std::string next = text(now);
  // drawn_ stays as it was here, so a changed text need not wait another interval.
  if (next == line_) {
    return;
  }
  // Blanks over the rest of a longer line drawn before.
  const std::size_t cover = line_.size() > next.size() ? line_.size() - next.size() : 0;
  err_ << '\r' << next << std::string(cover, ' ') << std::flush;
  line_ = next;
  // Holds the longest line since the last erase, so that erase() blanks every column written.
  width_ = std::max(width_, next.size());
  drawn_ = now;
}

void ProgressLine::logIfDue() {
  if (phase_.empty()) {
    return;
  }
  const std::chrono::steady_clock::time_point now = clock_();
  if (now - started_ < kLogDelay || (logged_ && now - drawn_ < kLogEvery)) {
    return;
  }
  err_ << text(now) << '\n' << std::flush;
  logged_ = true;
  drawn_ = now;
}

// Writes nothing in a log, where line_ stays empty.
void ProgressLine::erase() {
  if (line_.empty()) {
    return;
  }
  err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
  line_.clear();
  width_ = 0;
}

ProgressTicker::ProgressTicker(ProgressLine& line, std::chrono::milliseconds period)
    : line_(line), period_(period), thread_([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns false when the period runs out, which leads to a tick, and true once
        // stopping_ is set. The lock is released during the tick so that the destructor can set
        // the flag meanwhile.
        while (!stop_.wait_for(lock, period_, [this] { return stopping_; })) {
          lock.unlock();
          line_.tick();
          lock.lock();
        }
      }) {}

ProgressTicker::~ProgressTicker() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  // Joined after the lock is released, since the thread needs mutex_ to see the flag and leave its
  // loop.
  thread_.join();
}

}  // namespace sylvara
