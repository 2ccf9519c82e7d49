#include "outputs/format/plot_axis.h"

#include <algorithm>
#include <cmath>

#include "outputs/format/number_text.h"

namespace sylvara {

namespace {

constexpr double kTickIntervals = 5.0;  // about this many
constexpr double kMaxTickIntervals = 20.0;
constexpr double kEmptySpanPad = 0.1;      // of the value, around a range of one value
constexpr double kTickSnap = 1e-9;         // of the step: a tick this close to zero is zero
constexpr int kMaxTickDecimals = 6;        // beyond, tick labels are in general notation
constexpr double kGeneralTicksFrom = 1e7;  // and from this magnitude
constexpr int kGeneralDigits = 6;

// The nice mantissa (1, 2, 5 or 10) nearest to `fraction` in [1, 10) on a logarithmic scale.
int niceMantissa(double fraction) {
  return fraction < 1.5 ? 1 : fraction < 3.5 ? 2 : fraction < 7.5 ? 5 : 10;
}

}  // namespace

double PlotAxis::x(double value, double left, double width) const {
  const double t = (std::clamp(value, lo, hi) - lo) / (hi - lo);
  return left + t * width;
}

std::string PlotAxis::label(double t) const {
  return general ? generalText(t, kGeneralDigits) : roundedText(t, decimals);
}

PlotAxis niceAxis(double lo, double hi) {
  PlotAxis axis;
  if (!(hi > lo)) {
    const double pad = lo == 0.0 ? 1.0 : std::fabs(lo) * kEmptySpanPad;
    lo -= pad;
    hi += pad;
  }
  const double raw = (hi - lo) / kTickIntervals;
  int exponent = static_cast<int>(std::floor(std::log10(raw)));
  int mantissa = niceMantissa(raw / std::pow(10.0, exponent));
  if (mantissa == 10) {
    mantissa = 1;
    ++exponent;
  }
  const double step = mantissa * std::pow(10.0, exponent);
  const double first = std::floor(lo / step) * step;
  const double last = std::ceil(hi / step) * step;
  const double intervals = std::round((last - first) / step);
  if (std::isfinite(first) && std::isfinite(last) && last > first && intervals >= 1 &&
      intervals <= kMaxTickIntervals) {
    axis.lo = first;
    axis.hi = last;
    for (int i = 0; i <= static_cast<int>(intervals); ++i) {
      double t = first + i * step;
      if (std::fabs(t) < step * kTickSnap) {
        t = 0.0;
      }
      axis.ticks.push_back(t);
    }
  } else {
    axis.lo = lo;
    axis.hi = hi;
    axis.ticks = {lo, hi};
  }
  axis.decimals = std::max(0, -exponent);
  const double magnitude = std::max(std::fabs(axis.lo), std::fabs(axis.hi));
  axis.general =
      axis.decimals > kMaxTickDecimals || magnitude >= kGeneralTicksFrom || axis.ticks.size() == 2;
  return axis;
}

}  // namespace sylvara
