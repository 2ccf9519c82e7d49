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
// From this a on, the prefactor is taken in Stirling's form, and six terms of the series for
// δ(a) are exact to double precision.
constexpr double kStirlingFrom = 15.0;

// δ(a) = ln Γ(a) − ((a − ½)·ln a − a + ½·ln 2π), the remainder of Stirling's formula, for
// a >= kStirlingFrom: 1/(12a) − 1/(360a³) + 1/(1260a⁵) − 1/(1680a⁷) + 1/(1188a⁹) − 691/(360360a¹¹).
double stirlingRemainder(double a) {
  const double u = 1.0 / (a * a);
  return (1.0 / 12.0 - u * (1.0 / 360.0 -
                            u * (1.0 / 1260.0 -
                                 u * (1.0 / 1680.0 - u * (1.0 / 1188.0 - u * 691.0 / 360360.0))))) /
         a;
}

// D(a, x) = a·ln(a/x) + x − a ≥ 0. Near x = a both terms are huge and cancel; with
// v = (a − x)/(a + x), a·ln(a/x) = 2a·(v + v³/3 + v⁵/5 + …) and x − a = −v(a + x), so
// D = v·(a − x) + 2a·(v³/3 + v⁵/5 + …), a sum of terms of one sign.
double deviance(double a, double x) {
  if (std::fabs(a - x) >= 0.1 * (a + x)) {
    return a * std::log(a / x) + x - a;
  }
  const double v = (a - x) / (a + x);
  const double v2 = v * v;
  double sum = v * (a - x);
  double term = 2.0 * a * v;
  for (int j = 1; j < 1000; ++j) {
    term *= v2;
    const double next = sum + term / (2 * j + 1);
    if (next == sum) {
      break;
    }
    sum = next;
  }
  return sum;
}

// ln Γ(a) for a > 0 (where Γ is positive). std::lgamma also stores the sign of Γ in the global
// signgam, a data race when trees are analysed on several threads at once; lgamma_r keeps it.
double lnGamma(double a) {
  int sign = 0;
  return ::lgamma_r(a, &sign);
}

// e^(−x)·x^a / Γ(a), the factor that turns the series or the fraction into P or Q. Taken as
// exp(a·ln x − x − ln Γ(a)), its exponent is a difference of terms of order a·ln a and keeps only
// their absolute precision; in Stirling's form, √(a/2π)·exp(−D(a, x) − δ(a)), every term is small
// and the tail keeps its relative precision for any number of degrees of freedom.
double prefactor(double a, double x) {
  if (a < kStirlingFrom) {
    return std::exp(-x + a * std::log(x) - lnGamma(a));
  }
  constexpr double kTwoPiFull = 6.283185307179586476925286766559;
  return std::sqrt(a / kTwoPiFull) * std::exp(-deviance(a, x) - stirlingRemainder(a));
}

}  // namespace

void gser(double& gamser, double a, double x, double& gln) {
  gln = lnGamma(a);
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
      gamser = sum * prefactor(a, x);
      return;
    }
  }
  throw RunTimeError("a too large, ITMAX too small in routine gser");
}

void gcf(double& gammcf, double a, double x, double& gln) {
  gln = lnGamma(a);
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
  gammcf = prefactor(a, x) * h;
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
