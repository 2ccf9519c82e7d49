/*
 * Checks studentTQuantile and studentTUpperTail against reference tables, at infinite degrees of
 * freedom, beyond the double range and on arguments that must throw RunTimeError. The expected
 * values run from about 1e-12 to 1e128, so the table tolerances scale with the reference. Each
 * function is held to its own references rather than to a round trip through the other, so an
 * error common to both cannot cancel out.
 */
#include "stats/student_t.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.h"

namespace sylvara {
namespace {

// Reference values from R 4.2 (qt, pt, qnorm), printed with 17 significant digits.
TEST(StudentT, QuantilesMatchReferenceForRealDegreesOfFreedom) {
  struct Case {
    double p;
    double df;
    double quantile;
  };
  const Case kCases[] = {
      {0.975, 0.01, 6.3641819283995872e+128},
      {0.975, 0.3, 6582.0356994007961},
      {0.975, 0.75, 28.746385496646923},
      {0.975, 1, 12.706204736174694},
      {0.975, 1.5, 6.0166631044279288},
      {0.975, 2, 4.3026527297494619},
      {0.975, 3.7, 2.8675207071911917},
      {0.975, 7, 2.3646242515927844},
      {0.975, 10, 2.2281388519862739},
      {0.975, 29.5, 2.0437249667721229},
      {0.975, 50.3, 2.0082623406182272},
      {0.975, 200, 1.9718962236339079},
      {0.975, 1234.5, 1.9618874833313451},
      {0.975, 999.5, 1.9623402703838451},  // last exact inversion
      {0.975, 1000, 1.9623390808264076},   // first series value
      {0.975, 1e5, 1.9599877075346088},
      {0.975, 3e6, 1.9599647752974436},
      {0.975, 1e12, 1.9599639845424257},
      {0.5, 4.5, 0},
      {0.1, 1, -3.077683537175254},
      {0.1, 4.5, -1.5008853175085566},
      {0.1, 100, -1.2900747613465124},
      {1e-5, 1, -31830.988607907086},
      {1e-5, 4.5, -18.567279910697764},
      {1e-5, 100, -4.4784269029927355},
      {1e-5, 5000, -4.2689862703372263},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "p = " << c.p << ", df = " << c.df);
    const double q = studentTQuantile(c.p, c.df);
    // The 1e-300 matters only for the median row, whose reference is 0 and whose relative
    // tolerance would therefore be 0 as well.
    EXPECT_NEAR(q, c.quantile, 1e-13 * std::fabs(c.quantile) + 1e-300);
  }
}

TEST(StudentT, InfiniteDegreesOfFreedomGiveTheNormalDistribution) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_NEAR(studentTQuantile(0.975, inf), 1.9599639845400536, 1e-15);
  EXPECT_NEAR(studentTQuantile(1e-10, inf), -6.3613409024040557, 1e-14);
  EXPECT_NEAR(studentTQuantile(0.3, inf), -0.52440051270804067, 1e-15);
  EXPECT_NEAR(studentTUpperTail(1.9599639845400536, inf), 0.025, 1e-16);
}

TEST(StudentT, UpperTailsMatchReference) {
  struct Case {
    double t;
    double df;
    double tail;
  };
  const Case kCases[] = {
      {0.5, 1, 0.35241638234956679},    {0.5, 3.5, 0.32342521966127552},
      {0.5, 40, 0.30990736761672399},   {2, 1, 0.14758361765043321},
      {2, 3.5, 0.063069261287956743},   {2, 40, 0.026161171607524628},
      {10, 1, 0.03172551743055356},     {10, 3.5, 0.00053573794780633179},
      {10, 40, 9.6565585020577791e-13},  // the far tail keeps its relative precision
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "t = " << c.t << ", df = " << c.df);
    EXPECT_NEAR(studentTUpperTail(c.t, c.df), c.tail, 1e-13 * c.tail);
    // The tail at -t is the complement of the tail at t. It is never below one half here, so an
    // absolute bound is enough, whereas the bound above shrinks to about 1e-25 for t = 10, df =
    // 40.
    EXPECT_NEAR(studentTUpperTail(-c.t, c.df), 1.0 - c.tail, 1e-13);
  }
}

TEST(StudentT, QuantileBeyondTheDoubleRangeIsInfinite) {
  // For tiny df the upper tail falls roughly as half of t^(-df), so a tail of 0.025 needs t near
  // 20^500, about 1e650, far above the largest double of about 1.8e308. Such overflow is a result,
  // not an error.
  EXPECT_EQ(studentTQuantile(0.975, 0.002), std::numeric_limits<double>::infinity());
  EXPECT_EQ(studentTQuantile(0.025, 0.002), -std::numeric_limits<double>::infinity());
}

TEST(StudentT, RejectsInvalidArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(studentTQuantile(0.975, 0.0), RunTimeError);
  EXPECT_THROW(studentTQuantile(0.975, -1.0), RunTimeError);
  // A NaN fails every ordered comparison, so a test such as df <= 0 alone would let it through.
  EXPECT_THROW(studentTQuantile(0.975, nan), RunTimeError);
  EXPECT_THROW(studentTQuantile(1.0, 5.0), RunTimeError);
  EXPECT_THROW(studentTQuantile(nan, 5.0), RunTimeError);
  EXPECT_THROW(studentTUpperTail(nan, 5.0), RunTimeError);
}

}  // namespace
}  // namespace sylvara
