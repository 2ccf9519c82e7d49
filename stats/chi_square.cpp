#include "stats/chi_square.h"

#include <cmath>

#include "base/errors.h"

namespace sylvara {

namespace {

// Both the series and the continued fraction need about sqrt(90·a) iterations when x is close
// to a, so this limit covers a up to 10^10, beyond any degrees of freedom a run can reach
// (df = 2a is at most the number of studies, a 32-bit count).
constexpr int kItMax = 1000000;
// Relative convergence tolerance, a few units of double rounding.
constexpr double kEps = 1.0e-15;
// Smallest magnitude allowed for the continued-fraction terms.
constexpr double kFpMin = 1.0e-300;

}  // namespace

double lngamma(double x) {
  static constexpr double kCoefficients[6] = {76.18009172947146,    -86.50532032941678,
                                              24.01409824083091,    -1.231739572450155,
                                              0.001208650973866179, -5.395239384953e-06};
  double y = x;
  double t = x + 5.5;
  t -= (x + 0.5) * std::log(t);
  double s = 1.000000000190015;
  for (double c : kCoefficients) {
    y += 1.0;
    s += c / y;
  }
  return -t + std::log(2.5066282746310007 * s / x);
}

void gser(double& gamser, double a, double x, double& gln) {
  gln = lngamma(a);
  if (x <= 0.0) {
    if (x < 0.0) {
      throw RunTimeError("x less than 0 in routine gser");
    }
    gamser = 0.0;
    return;
  }
  double ap = a;
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n <= kItMax; ++n) {
    ap += 1.0;
    term *= x / ap;
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * kEps) {
      gamser = sum * std::exp(-x + a * std::log(x) - gln);
      return;
    }
  }
  throw RunTimeError("a too large, ITMAX too small in routine gser");
}

void gcf(double& gammcf, double a, double x, double& gln) {
  gln = lngamma(a);
  double b = x + 1.0 - a;
  double c = 1.0 / kFpMin;
  double d = 1.0 / b;
  double h = d;
  int i = 1;
  for (; i <= kItMax; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kFpMin) {
      d = kFpMin;
    }
    c = b + an / c;
    if (std::fabs(c) < kFpMin) {
      c = kFpMin;
    }
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < kEps) {
      break;
    }
  }
  if (i > kItMax) {
    throw RunTimeError("a too large, ITMAX too small in gcf");
  }
  gammcf = std::exp(-x + a * std::log(x) - gln) * h;
}

double gammq(double a, double x) {
  // A NaN x would otherwise run the continued fraction to its limit and blame the iteration
  // count; it is an invalid argument like a NaN a.
  if (x < 0.0 || !(a > 0.0) || std::isnan(x)) {
    throw RunTimeError("Invalid arguments in routine gammq");
  }
  if (std::isinf(x)) {
    return 0.0;
  }
  double result = 0.0;
  double gln = 0.0;
  if (x < a + 1.0) {
    gser(result, a, x, gln);
    return 1.0 - result;
  }
  gcf(result, a, x, gln);
  return result;
}

double chiprob(double x, double df) {
  const double h = x < 0.0 ? 0.0 : x / 2.0;
  return gammq(df / 2.0, h);
}

}  // namespace sylvara
