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

// Reference tail probabilities from scipy.stats.chi2.sf (double precision).
TEST(ChiSquare, MatchesReferenceTailsUpToAMillionDegreesOfFreedom) {
  struct Case {
    double x;
    double df;
    double p;
    double relTol;
  };
  const Case kCases[] = {
      {3.84, 1, 0.050043521248705189, 1e-10},  // continued fraction
      {10, 2, 0.0067379469990854679, 1e-10},
      {2, 1, 0.15729920705028105, 1e-10},     // series
      {6, 4, 0.19914827347145581, 1e-10},     // x/2 = a + 1 exactly: continued fraction
      {50, 3, 7.989179244951495e-11, 1e-10},  // far tail keeps its relative precision
      {1e-8, 5, 1.0, 1e-12},
      {100, 100, 0.48119168452795674, 1e-9},
      {700, 700, 0.49289176727180817, 1e-9},
      {1000, 1000, 0.49405285382923964, 1e-9},  // stopped the run with 100 iterations
      {900, 1000, 0.98928276190871023, 1e-9},
      {1050, 1000, 0.13247405682147703, 1e-9},
      {2e5, 2e5, 0.4995794778896348, 1e-8},
      {1e6, 1e6, 0.49981193680339447, 1e-8},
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

TEST(ChiSquare, SeriesAndFractionAgreeWithLogGamma) {
  double p = 0.0;
  double q = 0.0;
  double gln = 0.0;
  gser(p, 3.5, 2.0, gln);
  EXPECT_NEAR(gln, std::lgamma(3.5), 1e-9);
  gcf(q, 3.5, 6.0, gln);
  double pAt6 = 0.0;
  gser(pAt6, 3.5, 6.0, gln);
  EXPECT_NEAR(pAt6 + q, 1.0, 1e-13);  // both branches evaluate the same function
  for (double x : {0.5, 1.0, 1.5, 10.0, 100.5, 1e6}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(lngamma(x), std::lgamma(x), 1e-9 * std::max(1.0, std::fabs(std::lgamma(x))));
  }
}

}  // namespace
}  // namespace sylvara
