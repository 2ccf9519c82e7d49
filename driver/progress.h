#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

namespace sylvara {

/// A progress line on a terminal: "trees done: 120 of 1000, about 1 min 20 s left", rewritten
/// in place (carriage return) at most four times a second and cleared at the end. Writes
/// nothing when not enabled, so that files and pipes never receive it.
class Progress {
 public:
  Progress(std::ostream& out, bool enabled, std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// `done` of the total are finished.
  void update(std::size_t done);
  /// Clears the line.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::ostream& out_;
  bool enabled_;
  std::size_t total_;
  Clock::time_point start_;
  Clock::time_point lastShown_;
  std::size_t shownLength_ = 0;
};

/// A duration in words for the progress line: "45 s", "3 min 05 s", "2 h 07 min".
std::string durationText(double seconds);

}  // namespace sylvara
