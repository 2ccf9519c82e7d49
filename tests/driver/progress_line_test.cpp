#include "driver/progress_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

namespace sylvara {
namespace {

using std::chrono::milliseconds;

// A progress line on a string stream, with a clock the test moves by hand.
struct Fixture {
  explicit Fixture(ProgressMode mode = ProgressMode::kTerminal)
      : line(err, mode, [this] { return std::chrono::steady_clock::time_point(now); }) {}
  void at(int ms) { now = milliseconds(ms); }
  // What was written since the last call.
  std::string written() {
    const std::string all = err.str();
    const std::string fresh = all.substr(seen);
    seen = all.size();
    return fresh;
  }

  std::ostringstream err;
  milliseconds now{0};
  std::size_t seen = 0;
  ProgressLine line;
};

TEST(ProgressLine, ShowsNothingDuringTheFirstSecond) {
  Fixture f;
  f.line.begin("section B");
  f.at(999);
  f.line.report(0.5);
  f.line.tick();
  EXPECT_EQ(f.written(), "");
  f.at(1000);
  f.line.tick();
  EXPECT_EQ(f.written(), "\rsection B... 50%, 1 s");
  EXPECT_TRUE(f.line.shown());
}

TEST(ProgressLine, WritesNothingWhenQuiet) {
  Fixture f(ProgressMode::kOff);
  f.line.begin("section B");
  for (int ms = 0; ms <= 120000; ms += 100) {
    f.at(ms);
    f.line.report(ms / 120000.0);
    f.line.tick();
  }
  f.line.end();
  EXPECT_EQ(f.err.str(), "");
  EXPECT_FALSE(f.line.shown());
}

// Into a file or pipe: nothing in a phase's first minute, then a whole line every ten seconds,
// nothing to erase; a new phase waits its own minute.
TEST(ProgressLine, LogsALineEveryTenSecondsOfAPhasePastAMinute) {
  Fixture f(ProgressMode::kLog);
  f.line.begin("section D");
  for (int ms = 0; ms <= 81000; ms += 500) {
    f.at(ms);
    f.line.report(ms / 100000.0);
  }
  EXPECT_EQ(f.written(),
            "section D... 60%, 60 s\nsection D... 70%, 70 s\nsection D... 80%, 80 s\n");
  EXPECT_FALSE(f.line.shown());
  f.line.begin("section E");
  f.at(140000);
  f.line.tick();
  EXPECT_EQ(f.written(), "");
  f.at(141000);
  f.line.tick();
  f.line.end();
  EXPECT_EQ(f.written(), "section E... 60 s\n");
}

TEST(ProgressLine, RedrawsAtMostTenTimesASecondAndOnlyWhatChanged) {
  Fixture f;
  f.line.begin("reading the tree");
  f.at(1500);
  f.line.tick();
  EXPECT_EQ(f.written(), "\rreading the tree... 1 s");
  f.at(1550);
  f.line.report(0.25);
  EXPECT_EQ(f.written(), "");  // within 100 ms of the last drawing
  f.at(1600);
  f.line.report(0.251);
  EXPECT_EQ(f.written(), "\rreading the tree... 25%, 1 s");
  f.at(1800);
  f.line.report(0.259);  // the same text: not redrawn
  f.line.tick();
  EXPECT_EQ(f.written(), "");
  f.at(2000);
  f.line.tick();
  EXPECT_EQ(f.written(), "\rreading the tree... 25%, 2 s");
}

TEST(ProgressLine, ClampsReportsAndIgnoresNaN) {
  Fixture f;
  f.line.begin("section A");
  f.at(1000);
  f.line.report(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(f.written(), "\rsection A... 1 s");
  f.at(1100);
  f.line.report(7.0);
  EXPECT_EQ(f.written(), "\rsection A... 100%, 1 s");
  f.at(1200);
  f.line.report(-1.0);
  EXPECT_EQ(f.written(), "\rsection A... 0%, 1 s  ");  // blanks over the longer text
}

TEST(ProgressLine, IsErasedWhenItsPhaseEnds) {
  Fixture f;
  f.line.end();  // no phase: nothing to do
  f.line.begin("short");
  f.at(900);
  f.line.end();  // never shown: nothing to erase
  EXPECT_EQ(f.written(), "");

  f.line.begin("drawing the tree");
  f.at(2100);
  f.line.tick();
  const std::string shown = f.written();
  f.line.end();
  EXPECT_EQ(f.written(), "\r" + std::string(shown.size() - 1, ' ') + "\r");
  EXPECT_FALSE(f.line.shown());
  f.at(5000);
  f.line.tick();  // between phases nothing is drawn
  EXPECT_EQ(f.written(), "");
}

TEST(ProgressLine, ANewPhaseErasesTheOldOneAndStartsItsOwnSecond) {
  Fixture f;
  f.line.begin("section A");
  f.at(1000);
  f.line.tick();
  f.written();
  {
    const ProgressPhase phase(f.line, "section B");
    EXPECT_EQ(f.written(), "\r" + std::string(16, ' ') + "\r");
    f.at(1999);
    f.line.tick();
    EXPECT_EQ(f.written(), "");
    f.at(2000);
    f.line.reporter()(0.125);
    EXPECT_EQ(f.written(), "\rsection B... 12%, 1 s");
  }
  EXPECT_EQ(f.written(), "\r" + std::string(21, ' ') + "\r");  // the phase's end erases it
}

TEST(ProgressTicker, ShowsAPhaseThatReportsNothing) {
  Fixture f;
  f.line.begin("section B");
  f.at(3000);
  {
    const ProgressTicker ticker(f.line, milliseconds(1));
    for (int wait = 0; wait < 5000 && !f.line.shown(); ++wait) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  EXPECT_TRUE(f.line.shown());
  EXPECT_EQ(f.written(), "\rsection B... 3 s");
}

TEST(ProgressLine, CountedWorkShowsItsCountsAndTheTimeLeft) {
  Fixture f;
  f.line.begin("section E");
  f.at(2000);
  f.line.count(100, 1000, "trees");
  // 100 trees in 2 s: the other 900 at that rate take 18 s.
  EXPECT_EQ(f.written(), "\rsection E... 100 of 1000 trees, 2 s, about 18 s left");
  f.at(182000);
  f.line.count(500, 1000, "trees");
  EXPECT_EQ(f.written(), "\rsection E... 500 of 1000 trees, 182 s, about 3 min 02 s left");
  f.at(364000);
  f.line.count(1000, 1000, "trees");
  EXPECT_EQ(f.written(), "\rsection E... 1000 of 1000 trees, 364 s" + std::string(22, ' '));
  EXPECT_EQ(durationText(7385), "2 h 03 min");
  EXPECT_EQ(durationText(59.6), "1 min 00 s");
}

}  // namespace
}  // namespace sylvara
