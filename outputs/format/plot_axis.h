#pragma once

#include <string>
#include <vector>

namespace sylvara {

/// A value axis with "nice" ticks: a step of 1, 2 or 5 times a power of ten.
struct PlotAxis {
  double lo = -1.0;
  double hi = 1.0;
  std::vector<double> ticks;  // from lo to hi
  int decimals = 0;           // of the tick labels in fixed-point form
  bool general = false;       // tick labels in general notation (huge, tiny or two-tick axes)

  /// Where `value`, clamped to [lo, hi], lies on a plot from `left` to `left + width`.
  double x(double value, double left, double width) const;

  /// The label of tick `t`: "0.5", "-2", "1.5e+09"; never "-0".
  std::string label(double t) const;
};

/// An axis covering [lo, hi] with about five intervals. A range of one value is widened by a
/// tenth of it on either side (by 1 around zero); a range too narrow for the precision of its
/// magnitude, or not finite, gets its two ends as its only ticks.
PlotAxis niceAxis(double lo, double hi);

}  // namespace sylvara
