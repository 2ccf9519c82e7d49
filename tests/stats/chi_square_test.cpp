#include "stats/chi_square.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"

namespace sylvara {
namespace {

std::string errorOf(double a, double x) {
  try {
    gammq(a, x);
  } catch (const RunTimeError& e) {
    return e.what();
  }
  return "no error";
}

// Reference tail probabilities Q(df/2, x/2) evaluated with 40-digit arithmetic (mpmath's
// regularised incomplete gamma), which R's pchisq(x, df, lower.tail = FALSE) matches to a few
// units of 1e-15. Regression: the prefactor e^(−x)·x^a/Γ(a) taken as one exponential of
// a·ln x − x − ln Γ(a) kept only the absolute precision of those terms of order a·ln a (1.7e-10
// relative at (1000, 1000), 2.6e-10 at a million); the series and the fraction leave a few units
// of 1e-15, and the sum of some thousand terms of the series near a million degrees of freedom
// 1e-13.
TEST(ChiSquare, MatchesReferenceTailsUpToAMillionDegreesOfFreedom) {
  struct Case {
    double x;
    double df;
    double p;
    double relTol;
  };
  const Case kCases[] = {
      {3.84, 1, 0.050043521248705103189, 1e-14},  // continued fraction
      {10, 2, 0.0067379469990854670966, 1e-14},
      {2, 1, 0.15729920705028513066, 1e-14},      // series
      {6, 4, 0.19914827347145577192, 1e-14},      // x/2 = a + 1 exactly: continued fraction
      {50, 3, 7.9891792449514711391e-11, 1e-14},  // far tail keeps its relative precision
      {1e-8, 5, 1.0, 1e-15},
      {3000, 1000, 1.6436845843569543369e-198, 3e-13},  // a·ln(a/x) + x − a ≈ 451
      {29, 29, 0.46506624123787893647, 1e-14},          // the last a that takes ln Γ itself
      {30, 30, 0.46565370894400963158, 1e-14},          // the first in Stirling's form
      {100, 100, 0.48119168452795671811, 1e-14},
      {700, 700, 0.49289176727180816904, 1e-14},
      {1000, 1000, 0.49405285382923964195, 1e-14},  // stopped the run with 100 iterations
      {900, 1000, 0.98928276190871025844, 1e-14},
      {1050, 1000, 0.1324740568214770765, 1e-14},
      {2e5, 2e5, 0.49957947788963482331, 2e-13},
      {1e6, 1e6, 0.49981193680339449952, 2e-13},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "chiprob(" << c.x << ", " << c.df << ")");
    EXPECT_NEAR(chiprob(c.x, c.df), c.p, c.p * c.relTol);
  }
}

TEST(ChiSquare, TreatsNegativeStatisticAsZero) {
  EXPECT_EQ(chiprob(0.0, 3.0), 1.0);
  EXPECT_EQ(chiprob(-1.0, 2.0), 1.0);
  EXPECT_EQ(chiprob(-1e-17, 1.0), 1.0);  // a Q_B from cancellation
}

TEST(ChiSquare, InfiniteStatisticHasZeroTail) {
  EXPECT_EQ(chiprob(std::numeric_limits<double>::infinity(), 3.0), 0.0);
}

TEST(ChiSquare, ReportsInvalidArgumentsAndNonConvergence) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double a;
    double x;
    const char* message;
  };
  const Case kCases[] = {
      {0.0, 1.0, "Invalid arguments in routine gammq"},  // chiprob(x, 0)
      {-1.0, 1.0, "Invalid arguments in routine gammq"},
      {nan, 1.0, "Invalid arguments in routine gammq"},
      {2.0, -1.0, "Invalid arguments in routine gammq"},
      // A NaN statistic used to run the fraction to its limit and blame the iteration count.
      {2.0, nan, "Invalid arguments in routine gammq"},
      // Far beyond any degrees of freedom a 32-bit study count allows.
      {1e14, 1e14 - 10.0, "a too large, ITMAX too small in routine gser"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "gammq(" << c.a << ", " << c.x << ")");
    EXPECT_EQ(errorOf(c.a, c.x), c.message);
  }
  double p = 0.0;
  double gln = 0.0;
  try {
    gser(p, 2.0, -1.0, gln);
    ADD_FAILURE() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_STREQ(e.what(), "x less than 0 in routine gser");
  }
  // The fraction converges for every finite argument it can be given; only a NaN, which
  // gammq refuses before, keeps it from converging.
  try {
    gcf(p, nan, 1.0, gln);
    ADD_FAILURE() << "no error";
  } catch (const RunTimeError& e) {
    EXPECT_STREQ(e.what(), "a too large, ITMAX too small in gcf");
  }
}

TEST(ChiSquare, SeriesAndFractionEvaluateTheSameFunction) {
  double p = 0.0;
  double q = 0.0;
  double gln = 0.0;
  gser(p, 3.5, 2.0, gln);
  EXPECT_EQ(gln, std::lgamma(3.5));
  gcf(q, 3.5, 6.0, gln);
  double pAt6 = 0.0;
  gser(pAt6, 3.5, 6.0, gln);
  EXPECT_NEAR(pAt6 + q, 1.0, 1e-14);
}

}  // namespace
}  // namespace sylvara
