/*
 * Rewrites one status line on a stream as work advances, estimating the time left from the average
 * rate so far. update() records the length drawn in shownLength_, and finish(), which the
 * destructor also runs, blanks that many columns. Nothing is locked, so calls must not overlap.
 */
#include "driver/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sylvara {

namespace {
constexpr auto kInterval = std::chrono::milliseconds(250);
}

std::string durationText(double seconds) {
  const long long s = std::llround(std::max(0.0, seconds));
  char buffer[64];
  if (s < 60) {
    std::snprintf(buffer, sizeof buffer, "%lld s", s);
  } else if (s < 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", s / 60, s % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld h %02lld min", s / 3600, (s % 3600) / 60);
  }
  return buffer;
}

Progress::Progress(std::ostream& out, bool enabled, std::size_t total)
    : out_(out), enabled_(enabled), total_(total), start_(Clock::now()), lastShown_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(std::size_t done) {
  if (!enabled_) {
    return;
  }
  const Clock::time_point now = Clock::now();
  // The interval also holds back the first draw, but not the final count, which is shown even
  // right after another redraw.
  if (now - lastShown_ < kInterval && done < total_) {
    return;
  }
  lastShown_ = now;
  std::string line = "trees done: " + std::to_string(done) + " of " + std::to_string(total_);
  if (done > 0 && done < total_) {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // With 30 of 120 done in 10 s, 10 / 30 * 90 gives 30 s left.
    const double left = elapsed / static_cast<double>(done) * static_cast<double>(total_ - done);
    line += ", about " + durationText(left) + " left";
  }
  std::string shown = "\r" + line;
  if (line.size() < shownLength_) {
    shown.append(shownLength_ - line.size(), ' ');
  }
  shownLength_ = line.size();
  out_ << shown << std::flush;
}

void Progress::finish() {
  if (!enabled_ || shownLength_ == 0) {
    return;
  }
  out_ << '\r' << std::string(shownLength_, ' ') << '\r' << std::flush;
  shownLength_ = 0;
}

}  // namespace sylvara
