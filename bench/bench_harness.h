#pragma once

// What every bench program measures and reads alike: wall time, peak memory, its arguments.

#include <chrono>
#include <cstddef>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

/// Seconds of wall time from `start` to now.
double secondsSince(Clock::time_point start);

/// The largest resident set of this process so far, in MiB.
double peakMiB();

/// Whether `name` stands among argv[first..argc).
bool hasFlag(int argc, char** argv, const char* name, int first = 1);

/// The argument after `name` in argv[first..argc), or `fallback` when `name` is absent or last.
const char* optionValue(int argc, char** argv, const char* name, const char* fallback,
                        int first = 1);

/// optionValue read as a whole number; `fallback` when absent. Ends the program with a message
/// on stderr when the text is not a whole number.
std::size_t countOption(int argc, char** argv, const char* name, std::size_t fallback,
                        int first = 1);

}  // namespace bench
