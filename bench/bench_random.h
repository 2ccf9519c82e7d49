#pragma once

// The generators' random numbers: one stream per seed, the same on every machine (mt19937_64
// is specified to the bit; the distributions of <random> are not, so they are written here).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

namespace bench {

/// Uniform, exponential and normal draws from the stream `stream`.
class Random {
 public:
  explicit Random(std::uint64_t stream) : engine_(stream) {}
  /// Uniform on [0, 1), 53 random bits.
  double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  /// Uniform on 0..n−1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(unit() * n); }
  /// Exponential with the given rate.
  double exponential(double rate) { return -std::log(1.0 - unit()) / rate; }
  /// Normal, by Box–Muller with one value per call.
  double normal(double mean, double sd) {
    constexpr double kPi = 3.14159265358979323846;
    const double u = 1.0 - unit();
    const double v = unit();
    return mean + sd * std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace bench
