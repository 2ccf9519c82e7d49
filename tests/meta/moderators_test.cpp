#include "meta/moderators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/errors.h"

namespace sylvara {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ModeratorDesign, CodesNumbersAsThemselvesAndOtherValuesAgainstTheirFirstLevel) {
  const ModeratorDesign d =
      moderatorDesign({{"mass", {"1.5", "2", "-3e1", "4", "0", "7"}, false},
                       {"habitat", {"sea", "land", "sea", "air", "air", "land"}, false},
                       {"code", {"2", "10", "2", "2", "10", "10"}, true}},
                      6);
  EXPECT_THAT(d.names, ElementsAre("intercept", "mass", "habitat=land", "habitat=sea", "code=2"));
  EXPECT_THAT(d.x, ElementsAre(1, 1, 1, 1, 1, 1, 1.5, 2, -30, 4, 0, 7, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0,
                               0, 0, 1, 0, 1, 1, 0, 0));
  ASSERT_EQ(d.terms.size(), 3u);
  EXPECT_FALSE(d.terms[0].categorical);
  EXPECT_TRUE(d.terms[1].categorical);
  EXPECT_EQ(d.terms[1].first, 2u);
  EXPECT_EQ(d.terms[1].count, 2u);
  EXPECT_TRUE(d.terms[2].categorical);  // forced: "10" sorts before "2"
}

// A dependence names the columns that take part in it, and only those; as many coefficients as
// effects leave nothing to estimate the variances from.
TEST(ModeratorDesign, RefusesAConstantOrDependentModeratorNamingTheDependentColumns) {
  struct Case {
    std::vector<ModeratorColumn> columns;
    const char* message;
  };
  const Case cases[] = {
      {{{"x", {"1", "1", "1", "1", "1"}, false}}, "\"x\" has the same value for every effect"},
      {{{"f", {"a", "a", "a", "a", "a"}, false}}, "\"f\" has the same value for every effect"},
      {{{"w", {"5", "1", "7", "2", "0"}, false},
        {"x", {"1", "2", "3", "5", "8"}, false},
        {"x2", {"2", "4", "6", "10", "16"}, false}},
       "the design columns \"x\", \"x2\" are linearly dependent"},
      {{{"x", {"1", "2", "3", "5", "8"}, false}, {"y", {"2", "3", "4", "6", "9"}, false}},
       "the design columns the intercept, \"x\", \"y\" are linearly dependent"},
      {{{"f", {"a", "b", "a", "a", "a"}, false}, {"g", {"u", "v", "u", "u", "u"}, false}},
       "the design columns \"f=b\", \"g=v\" are linearly dependent"},
      {{{"f", {"a", "b", "c", "d", "e"}, false}},
       "5 effects and 5 fixed-effect coefficients (the intercept and 4 for the moderators) leave "
       "no residual degrees of freedom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      moderatorDesign(c.columns, 5);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// Units of 1e300 or 1e-300 are a design of full rank like any other.
TEST(ModeratorDesign, AcceptsModeratorsInExtremeUnits) {
  for (const char* unit : {"e300", "e-300", "e150"}) {
    SCOPED_TRACE(unit);
    std::vector<std::string> values;
    for (const char* digits : {"1", "2.5", "3", "7", "4"}) {
      values.push_back(std::string(digits) + unit);
    }
    EXPECT_NO_THROW(
        moderatorDesign({{"x", values, false}, {"y", {"1", "0", "3", "1", "2"}, false}}, 5));
  }
}

TEST(ModeratorDesign, WaldStatisticOfASubsetUsesItsOwnCovarianceBlock) {
  // β = (1, 2, 3), Cov = diag(1, 4, 9) plus a covariance of 1 between the last two:
  // (2, 3)·[[4, 1], [1, 9]]⁻¹·(2, 3)′ = (9·2² − 2·1·2·3 + 4·3²)/35 = 60/35.
  const std::vector<double> beta = {1, 2, 3};
  const std::vector<double> cov = {1, 0, 0, 0, 4, 1, 0, 1, 9};
  EXPECT_NEAR(waldStatistic(beta, cov, {1, 2}), (2 * 2 * 9 - 2 * 2 * 3 * 1 + 3 * 3 * 4) / 35.0,
              1e-14);
  EXPECT_NEAR(waldStatistic(beta, cov, {0}), 1.0, 1e-15);
}

}  // namespace
}  // namespace sylvara
