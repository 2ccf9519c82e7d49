#include "meta/publication_bias.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/errors.h"

namespace sylvara {
namespace {

// The BCG vaccine trials (metadat's dat.bcg) as log risk ratios, from metafor's
// escalc(measure = "RR", ai = tpos, bi = tneg, ci = cpos, di = cneg, data = dat.bcg).
const std::vector<double> kEffects = {
    -0.88931133392020545, -1.5853886572014306,  -1.3480731482996933,  -1.4415511900213054,
    -0.21754732221129558, -0.78611558581886398, -1.6208982235983918,  0.011952333523840508,
    -0.4694176487381494,  -1.3713448034727844,  -0.33935882833839059, 0.44591340057137874,
    -0.017313948216879815};
const std::vector<double> kVariances = {
    0.32558476500396133,  0.19458112139814385,   0.41536796536796539, 0.020010031902247573,
    0.051210172169630863, 0.0069056184559087574, 0.22301724757231517, 0.0039615792978177295,
    0.056434210463248966, 0.07302479361302891,   0.01241221397155972, 0.53250584520015276,
    0.071404659683986293};

TEST(PublicationBias, EggerRegressionAgreesWithTheWeightedLinearModel) {
  // metafor's regtest(yi, vi, model = "lm"): lm(yi ~ sei, weights = 1/vi).
  const EggerRegression r = eggerRegression(kEffects, kVariances);
  EXPECT_NEAR(r.intercept, -0.19092864235982013, 1e-12);
  EXPECT_NEAR(r.slope, -2.1120421208932956, 1e-12);
  EXPECT_NEAR(r.se, 1.5072, 5e-5);
  EXPECT_NEAR(r.t, -1.4012820022893326, 1e-12);
  EXPECT_EQ(r.df, 11);
  EXPECT_NEAR(r.p, 0.18870699508197877, 1e-12);
}

TEST(PublicationBias, EggerRegressionRefusesEqualStandardErrors) {
  EXPECT_THROW(eggerRegression({0.1, 0.4, 0.2}, {0.05, 0.05, 0.05}), NumericalError);
  EXPECT_THROW(eggerRegression({0.1, 0.2, 0.3}, {0.01, 0.04, 0.09}), NumericalError);
}

TEST(PublicationBias, FailSafeNumberAgreesWithRosenbergsMethod) {
  // metafor's fsn(yi, vi, type = "Rosenberg") on all studies, the first five, and five whose
  // mean is not significant.
  struct Case {
    std::vector<std::size_t> studies;
    double number;
  };
  const Case cases[] = {{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 370},
                        {{0, 1, 2, 3, 4}, 128},
                        {{0, 2, 4, 6, 7}, 0}};
  for (const Case& c : cases) {
    std::vector<double> y;
    std::vector<double> v;
    for (std::size_t i : c.studies) {
      y.push_back(kEffects[i]);
      v.push_back(kVariances[i]);
    }
    SCOPED_TRACE(c.studies.size());
    EXPECT_EQ(rosenbergFailSafe(y, v).number, c.number);
  }
  EXPECT_NEAR(rosenbergFailSafe(kEffects, kVariances).p, 2.2886293069731579e-26,
              1e-9 * 2.2886293069731579e-26);
}

}  // namespace
}  // namespace sylvara
