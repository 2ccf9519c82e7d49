#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace sylvara {

/// How far a long computation has come, for code that must not know the terminal: called with
/// the share of the work done, from 0 to 1. An empty function asks for no reports.
using ProgressReport = std::function<void(double fraction)>;

/// Where the progress of a run goes.
enum class ProgressMode {
  kTerminal,  // one line redrawn in place once a phase has run for a second
  kLog,       // standard error is a file or a pipe: a whole line every 10 s once a phase has run
              // for a minute, so that a batch job's log shows it is alive
  kOff,       // nothing (--quiet)
};

/// One line on standard error naming the phase of the run under way, how far it is where that
/// is known, and for how long it has run: "section B... 42%, 17 s". On a terminal it is shown
/// once a phase has run for a second, redrawn at most ten times a second and erased when the
/// phase ends; in a log it is a line of its own every ten seconds of a phase past its first
/// minute. Safe to report to from any thread.
class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// Writes to `err` as `mode` says; `clock` tells the time.
  ProgressLine(std::ostream& err, ProgressMode mode, Clock clock = std::chrono::steady_clock::now);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();

  /// Starts the phase `name`, ending the one under way.
  void begin(const std::string& name);
  /// The share of the phase's work done, clamped to [0, 1]; NaN is ignored. Redraws when due.
  void report(double fraction);
  /// Work counted in items: `done` of `total` `unit` ("trees") finished. The line shows the
  /// counts and, at the rate so far, the time left: "section E... 120 of 1000 trees, 17 s,
  /// about 2 min 05 s left". Redraws when due.
  void count(std::size_t done, std::size_t total, const std::string& unit);
  /// Redraws when due: the elapsed time of a phase that reports nothing.
  void tick();
  /// Ends the phase under way, erasing its line if it is shown. Nothing happens without one.
  void end();
  /// A ProgressReport that reports to this line; it must not outlive the line.
  ProgressReport reporter();
  /// Whether the line is on the terminal now (never in a log).
  bool shown() const;
  /// Whether anything is ever written, so that a ticker is worth its thread.
  bool writes() const { return mode_ != ProgressMode::kOff; }

 private:
  void redrawIfDue();  // with mutex_ held
  void logIfDue();     // with mutex_ held
  void erase();        // with mutex_ held
  std::string text(std::chrono::steady_clock::time_point now) const;

  std::ostream& err_;
  const ProgressMode mode_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::string phase_;  // empty: no phase under way
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
  bool logged_ = false;     // a log line was written in this phase
  double fraction_ = -1.0;  // negative: not known
  std::size_t done_ = 0;
  std::size_t total_ = 0;  // 0: the work is not counted
  std::string unit_;
  std::string line_;       // the text on the terminal; empty when nothing is shown
  std::size_t width_ = 0;  // columns written since the line was shown
};

/// A duration for a person: "45 s", "3 min 05 s", "2 h 07 min".
std::string durationText(double seconds);

/// A phase of a ProgressLine for as long as this lives, so that the line is erased before any
/// message of a failure is printed.
class ProgressPhase {
 public:
  ProgressPhase(ProgressLine& line, const std::string& name) : line_(line) { line_.begin(name); }
  ProgressPhase(const ProgressPhase&) = delete;
  ProgressPhase& operator=(const ProgressPhase&) = delete;
  ~ProgressPhase() { line_.end(); }

 private:
  ProgressLine& line_;
};

/// Ticks a ProgressLine every `period` on a thread of its own while this lives, so that a phase
/// whose code reports nothing still shows its name and time.
class ProgressTicker {
 public:
  explicit ProgressTicker(ProgressLine& line,
                          std::chrono::milliseconds period = std::chrono::milliseconds(100));
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;
  ~ProgressTicker();

 private:
  ProgressLine& line_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

}  // namespace sylvara
