#include "bench_harness.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ru_maxrss is in KiB on Linux.
double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool hasFlag(int argc, char** argv, const char* name, int first) {
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      return true;
    }
  }
  return false;
}

const char* optionValue(int argc, char** argv, const char* name, const char* fallback, int first) {
  for (int i = first; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      return argv[i + 1];
    }
  }
  return fallback;
}

std::size_t countOption(int argc, char** argv, const char* name, std::size_t fallback, int first) {
  const char* text = optionValue(argc, argv, name, nullptr, first);
  if (text == nullptr) {
    return fallback;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') {
    std::fprintf(stderr, "%s takes a whole number, not \"%s\"\n", name, text);
    std::exit(2);
  }
  return static_cast<std::size_t>(value);
}

}  // namespace bench
