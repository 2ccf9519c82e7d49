#include "stats/student_t.h"

#include <cmath>
#include <limits>

#include "base/errors.h"

namespace sylvara {

namespace {

constexpr double kLnPi = 1.1447298858494002;
constexpr double kSqrtHalf = 0.70710678118654752;
constexpr double kLnSqrtTwoPi = 0.91893853320467274;
constexpr double kEps = 1.0e-16;
constexpr double kFpMin = 1.0e-300;
constexpr int kMaxIterations = 100000;
// From this many degrees of freedom on, the Cornish–Fisher series in 1/df is exact to double
// precision at the 97.5% point (its first omitted term is below 3e-16 there), while the
// continued fraction of the tail, near its convergence boundary for large df, loses digits.
constexpr double kSeriesDf = 1000.0;

// ln Γ(a + ½) − ln Γ(a). For large a as ½ ln a plus its asymptotic series (odd powers of 1/a;
// the first omitted term is below 1e-16 from a = 30), so that no two large logarithms cancel.
double lnGammaHalfRatio(double a) {
  if (a < 30.0) {
    return std::log(std::tgamma(a + 0.5) / std::tgamma(a));
  }
  const double r = 1.0 / a;
  const double r2 = r * r;
  return 0.5 * std::log(a) +
         r * (-1.0 / 8.0 + r2 * (1.0 / 192.0 + r2 * (-1.0 / 640.0 + r2 * (17.0 / 14336.0))));
}

// ln B(a, ½) = ln Γ(a) + ln Γ(½) − ln Γ(a + ½).
double lnBetaHalf(double a) { return 0.5 * kLnPi - lnGammaHalfRatio(a); }

// Continued fraction of the incomplete beta function (modified Lentz), converging fast for
// x < (a + 1)/(a + b + 2).
double betaFraction(double a, double b, double x) {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  if (std::fabs(d) < kFpMin) {
    d = kFpMin;
  }
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= kMaxIterations; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    d = std::fabs(d) < kFpMin ? 1.0 / kFpMin : 1.0 / d;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kFpMin) {
      c = kFpMin;
    }
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    d = std::fabs(d) < kFpMin ? 1.0 / kFpMin : 1.0 / d;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kFpMin) {
      c = kFpMin;
    }
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < kEps) {
      return h;
    }
  }
  throw RunTimeError("incomplete beta function: continued fraction did not converge");
}

// ln(1 + t²/df) for t >= 0, also where t² would overflow.
double lnOnePlusSquareOver(double t, double df) {
  if (t < 1e150) {
    return std::log1p(t * t / df);
  }
  const double lnRatio = 2.0 * std::log(t) - std::log(df);  // ln(t²/df) > 0 here
  return lnRatio + std::log1p(std::exp(-lnRatio));
}

// P(T > t) for t >= 0: ½ I_x(df/2, ½) with x = df/(df + t²), 1 − x = t²/(df + t²). Both x and
// 1 − x are formed directly, so the side of the symmetry I_x(a, b) = 1 − I_{1−x}(b, a) that the
// fraction needs loses nothing to cancellation.
double upperTailAtLeastZero(double t, double df) {
  if (t == 0.0) {
    return 0.5;
  }
  if (std::isinf(t)) {
    return 0.0;
  }
  const double a = 0.5 * df;
  const double b = 0.5;
  const double lnX = -lnOnePlusSquareOver(t, df);                     // ln(df/(df + t²))
  const double lnOneMinusX = 2.0 * std::log(t) - std::log(df) + lnX;  // ln(t²/(df + t²))
  const double x = std::exp(lnX);
  const double front = std::exp(a * lnX + b * lnOneMinusX - lnBetaHalf(a));
  if (x < (a + 1.0) / (a + b + 2.0)) {
    return 0.5 * front * betaFraction(a, b, x) / a;
  }
  const double oneMinusX = std::exp(lnOneMinusX);
  return 0.5 * (1.0 - front * betaFraction(b, a, oneMinusX) / b);
}

// Density of T at t >= 0.
double density(double t, double df) {
  return std::exp(-lnBetaHalf(0.5 * df) - 0.5 * std::log(df) -
                  0.5 * (df + 1.0) * lnOnePlusSquareOver(t, df));
}

// Abramowitz & Stegun 26.7.5: t_p = z + g1/ν + g2/ν² + g3/ν³ + g4/ν⁴ with z the normal quantile.
double cornishFisher(double z, double df) {
  const double z2 = z * z;
  const double g1 = z * (z2 + 1.0) / 4.0;
  const double g2 = z * ((5.0 * z2 + 16.0) * z2 + 3.0) / 96.0;
  const double g3 = z * (((3.0 * z2 + 19.0) * z2 + 17.0) * z2 - 15.0) / 384.0;
  const double g4 =
      z * ((((79.0 * z2 + 776.0) * z2 + 1482.0) * z2 - 1920.0) * z2 - 945.0) / 92160.0;
  const double r = 1.0 / df;
  return z + r * (g1 + r * (g2 + r * (g3 + r * g4)));
}

void checkDf(double df) {
  if (!(df > 0.0)) {
    throw RunTimeError("Student t distribution: degrees of freedom must be positive");
  }
}

// Lower-tail normal probability Φ(z) and density φ(z).
double normalLower(double z) { return 0.5 * std::erfc(-z * kSqrtHalf); }
double normalDensity(double z) { return std::exp(-0.5 * z * z - kLnSqrtTwoPi); }

}  // namespace

double normalQuantile(double p) {
  if (!(p > 0.0 && p < 1.0)) {
    throw RunTimeError("normal quantile: probability must lie inside (0, 1)");
  }
  if (p > 0.5) {
    return -normalQuantile(1.0 - p);
  }
  if (p == 0.5) {
    return 0.0;
  }
  // Abramowitz & Stegun 26.2.23 (error below 4.5e-4) as the start, then Newton steps on ln Φ,
  // which keep their relative precision far into the tail.
  const double s = std::sqrt(-2.0 * std::log(p));
  double z = -(s - (2.515517 + s * (0.802853 + s * 0.010328)) /
                       (1.0 + s * (1.432788 + s * (0.189269 + s * 0.001308))));
  for (int i = 0; i < 50; ++i) {
    const double lower = normalLower(z);
    const double step = (std::log(lower) - std::log(p)) * lower / normalDensity(z);
    z -= step;
    if (std::fabs(step) <= 1e-15 * std::fabs(z)) {
      break;
    }
  }
  return z;
}

double studentTUpperTail(double t, double df) {
  checkDf(df);
  if (std::isnan(t)) {
    throw RunTimeError("Student t distribution: the argument is not a number");
  }
  if (std::isinf(df)) {
    return normalLower(-t);
  }
  return t >= 0.0 ? upperTailAtLeastZero(t, df) : 1.0 - upperTailAtLeastZero(-t, df);
}

double studentTQuantile(double p, double df) {
  checkDf(df);
  if (!(p > 0.0 && p < 1.0)) {
    throw RunTimeError("Student t quantile: probability must lie inside (0, 1)");
  }
  if (p > 0.5) {
    return -studentTQuantile(1.0 - p, df);
  }
  if (p == 0.5) {
    return 0.0;
  }
  const double z = normalQuantile(p);
  if (std::isinf(df)) {
    return z;
  }
  if (df >= kSeriesDf) {
    return cornishFisher(z, df);
  }
  // Solve ln P(T > u) = ln p for u = −t_p > 0 in s = ln u: a safeguarded Newton iteration inside
  // a bracket that starts at the normal quantile (t's tails are heavier, so u ≥ −z).
  const double lnP = std::log(p);
  auto g = [&](double s) { return std::log(upperTailAtLeastZero(std::exp(s), df)) - lnP; };
  double lo = std::log(-z);
  double hi = lo + 1.0;
  const double limit = std::log(std::numeric_limits<double>::max());
  while (g(hi) > 0.0) {
    lo = hi;
    hi = lo + 2.0 * (hi - std::log(-z)) + 1.0;
    if (hi >= limit) {
      if (g(limit) > 0.0) {
        return -std::numeric_limits<double>::infinity();
      }
      hi = limit;
      break;
    }
  }
  double s = df >= 1.0 ? std::log(std::fabs(cornishFisher(z, df))) : 0.5 * (lo + hi);
  if (!(s > lo && s < hi)) {
    s = 0.5 * (lo + hi);
  }
  for (int i = 0; i < 200; ++i) {
    const double u = std::exp(s);
    const double tail = upperTailAtLeastZero(u, df);
    const double value = std::log(tail) - lnP;
    if (value > 0.0) {
      lo = s;
    } else {
      hi = s;
    }
    // d/ds ln P(T > e^s) = −u·f(u)/P(T > u).
    const double slope = -u * density(u, df) / tail;
    double next = s - value / slope;
    if (!(next > lo && next < hi)) {
      next = 0.5 * (lo + hi);
    }
    if (std::fabs(next - s) <= 4e-16 * std::fabs(s) + 1e-300 || hi - lo <= 4e-16 * std::fabs(s)) {
      s = next;
      break;
    }
    s = next;
  }
  return -std::exp(s);
}

}  // namespace sylvara
