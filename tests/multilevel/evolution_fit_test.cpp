#include "multilevel/evolution_fit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/section_d.h"
#include "driver/study_table.h"
#include "phylogeny/branch_transform.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/nexus_reader.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// One line of multilevel_evolution_oracle.txt (tests/oracle/multilevel_evolution_oracle.R):
// "<kind> <model> <θ> logLik <ℓ> sigma2 <four> beta <β̂> [seconds <s> evaluations <n>]".
struct OracleLine {
  std::string kind;
  std::string model;
  double theta = 0.0;
  double logLik = 0.0;
  std::vector<double> sigma2;
};

std::vector<OracleLine> oracleLines() {
  std::ifstream in(kData + "/multilevel_evolution_oracle.txt");
  std::vector<OracleLine> lines;
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    OracleLine line;
    std::string word;
    fields >> line.kind >> line.model >> line.theta >> word >> line.logLik >> word;
    line.sigma2.resize(4);
    for (double& s : line.sigma2) {
      fields >> s;
    }
    lines.push_back(line);
  }
  return lines;
}

struct Fixture {
  PhyloTree tree;
  MultilevelData data;
};

Fixture dataSet(const std::string& set) {
  Fixture f;
  f.tree = readTreeFile(kData + "/multilevel_" + set + "_tree.nwk").tree;
  const StudyTable table = readStudyTable(kData + "/multilevel_" + set + "_data.csv");
  f.data = multilevelData(f.tree, table, set + ".csv");
  return f;
}

MultilevelOptions quick(bool dense = false) {
  MultilevelOptions options;
  options.intervals = false;
  options.phylogenyTest = false;
  options.dense = dense;
  return options;
}

EvolutionModel modelNamed(const std::string& name) { return evolutionRequest(name, false).model; }

BranchTransform transformNamed(const std::string& name) {
  return name == "lambda"  ? BranchTransform::kLambda
         : name == "kappa" ? BranchTransform::kKappa
         : name == "delta" ? BranchTransform::kDelta
                           : BranchTransform::kOrnsteinUhlenbeck;
}

// rma.mv's variances agree to 1e-4 of their sum: its optimiser stops where the surface is flat.
void expectVariances(const std::vector<double>& got, const std::vector<double>& expected) {
  double total = 0.0;
  for (double s : expected) {
    total += s;
  }
  for (std::size_t l = 0; l < expected.size(); ++l) {
    EXPECT_NEAR(got[l], expected[l], 1e-4 * total) << "level " << l;
  }
}

TEST(EvolutionFit, FixedParameterMatchesTheOracle) {
  const Fixture moura = dataSet("moura");
  for (const OracleLine& line : oracleLines()) {
    if (line.kind != "fixed") {
      continue;
    }
    SCOPED_TRACE(line.model);
    const PhyloTree tree = transformedTree(moura.tree, transformNamed(line.model), line.theta);
    const MultilevelResult r = multilevelMetaAnalysis(tree, moura.data, quick());
    EXPECT_NEAR(r.logLik, line.logLik, 1e-6);
    expectVariances(r.sigma2, line.sigma2);
  }
}

TEST(EvolutionFit, TreeAndDenseRoutesAgreeAtFixedParameters) {
  const Fixture nested = dataSet("nested");
  const struct {
    const char* model;
    double theta;
  } kCases[] = {{"lambda", 0.3}, {"kappa", 0.4}, {"delta", 2.5}, {"OU", 3.0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    const PhyloTree tree = transformedTree(nested.tree, transformNamed(c.model), c.theta);
    const MultilevelResult viaTree = multilevelMetaAnalysis(tree, nested.data, quick());
    const MultilevelResult viaDense = multilevelMetaAnalysis(tree, nested.data, quick(true));
    EXPECT_FALSE(viaTree.dense);
    EXPECT_TRUE(viaDense.dense);
    EXPECT_NEAR(viaTree.logLik, viaDense.logLik, 1e-8 * std::fabs(viaDense.logLik));
  }
}

TEST(EvolutionFit, ProfileMaximumMatchesTheOracle) {
  const Fixture moura = dataSet("moura");
  const MultilevelResult brownian = multilevelMetaAnalysis(moura.tree, moura.data, quick());
  for (const OracleLine& line : oracleLines()) {
    if (line.kind != "profile") {
      continue;
    }
    SCOPED_TRACE(line.model);
    EvolutionRequest request;
    request.model = modelNamed(line.model);
    const EvolutionOutcome fit = fitEvolution(moura.tree, moura.data, quick(), request, brownian);
    ASSERT_TRUE(fit.result.evolution);
    const EvolutionSummary& e = *fit.result.evolution;
    EXPECT_TRUE(e.identified);
    // optimize's θ to its tolerance of 1e-6 on the search scale; the profile's curvature
    // leaves ℓ̂ far closer.
    EXPECT_NEAR(*e.estimate, line.theta, 1e-3 * line.theta);
    EXPECT_NEAR(fit.result.logLik, line.logLik, 1e-6);
    EXPECT_GE(fit.result.logLik, line.logLik - 1e-7);
    expectVariances(fit.result.sigma2, line.sigma2);
    EXPECT_LT(*e.ciLower, *e.estimate);
    EXPECT_LT(*e.estimate, *e.ciUpper);
  }
}

TEST(EvolutionFit, ProfileIntervalEndsLieOneNinetyTwoBelowTheMaximum) {
  const Fixture nested = dataSet("nested");
  const MultilevelResult brownian = multilevelMetaAnalysis(nested.tree, nested.data, quick());
  EvolutionRequest request;
  request.model = EvolutionModel::kKappa;
  const EvolutionOutcome fit = fitEvolution(nested.tree, nested.data, quick(), request, brownian);
  const EvolutionSummary& e = *fit.result.evolution;
  ASSERT_TRUE(e.identified);
  for (double end : {*e.ciLower, *e.ciUpper}) {
    if (end == e.lowerBound || end == e.upperBound) {
      continue;
    }
    const PhyloTree tree = transformedTree(nested.tree, BranchTransform::kKappa, end);
    const double logLik = multilevelMetaAnalysis(tree, nested.data, quick()).logLik;
    EXPECT_NEAR(fit.result.logLik - logLik, 3.841458820694124 / 2.0, 1e-4) << end;
  }
  EXPECT_NEAR(*e.lrt, 2.0 * (fit.result.logLik - brownian.logLik), 1e-12);
}

// By REML on an ultrametric tree the stationary OU tends to Brownian motion as α → 0 (the
// constant it adds to every covariance is invisible to the restricted likelihood), so its test
// is a boundary test; by ML the constant's determinant keeps the two apart.
TEST(EvolutionFit, OrnsteinUhlenbeckTendsToBrownianMotionByRemlOnly) {
  const Fixture moura = dataSet("moura");
  const PhyloTree nearZero = transformedTree(moura.tree, BranchTransform::kOrnsteinUhlenbeck, 1e-5);
  MultilevelOptions ml = quick();
  ml.method = Estimation::kMl;
  const double reml = multilevelMetaAnalysis(moura.tree, moura.data, quick()).logLik;
  EXPECT_NEAR(multilevelMetaAnalysis(nearZero, moura.data, quick()).logLik, reml, 1e-3);
  const double full = multilevelMetaAnalysis(moura.tree, moura.data, ml).logLik;
  EXPECT_LT(multilevelMetaAnalysis(nearZero, moura.data, ml).logLik, full - 1.0);
}

// Pins a run that ended in "toms748_solve: Parameters a and b do not bracket the root": on the
// molluscs and worms of Moura et al. (Grafen's lengths) κ̂ lies at its bound, where the first
// fit of the profile, warm-started from Brownian motion's variances, stopped on a lower
// maximum than the refits near κ̂ find.
TEST(EvolutionFit, MaximumAtABoundKeepsTheIntervalToIt) {
  const Fixture worms = dataSet("lophotrochozoa");
  const MultilevelResult brownian = multilevelMetaAnalysis(worms.tree, worms.data, quick());
  EvolutionRequest request;
  request.model = EvolutionModel::kKappa;
  const EvolutionOutcome fit = fitEvolution(worms.tree, worms.data, quick(), request, brownian);
  const EvolutionSummary& e = *fit.result.evolution;
  ASSERT_TRUE(e.identified);
  EXPECT_EQ(*e.estimate, 3.0);
  ASSERT_TRUE(e.ciLower && e.ciUpper);
  EXPECT_EQ(*e.ciUpper, 3.0);
  // From the maximum's variances, as the profile goes: a fit from the data's start stops on a
  // lower maximum there.
  MultilevelOptions warm = quick();
  warm.start = fit.result.sigma2;
  const PhyloTree tree = transformedTree(worms.tree, BranchTransform::kKappa, *e.ciLower);
  EXPECT_NEAR(fit.result.logLik - multilevelMetaAnalysis(tree, worms.data, warm).logLik,
              3.841458820694124 / 2.0, 1e-4);
}

TEST(EvolutionFit, FlatProfileKeepsBrownianMotionWithANotice) {
  // Every tip hangs from the root: λ scales no branch, the likelihood is the same for all λ.
  const PhyloTree star = parseNewickText("(a:1,b:1,c:1,d:1,e:1)root;", "star");
  MultilevelData data;
  data.effects = {0.1, 0.5, 0.3, 0.9, 0.2, 0.4, 0.7, 0.6};
  data.structure.species = {0, 1, 2, 3, 4, 0, 1, 2};
  data.structure.study.assign(8, kNoStudy);
  data.structure.variances = {0.02, 0.03, 0.02, 0.05, 0.04, 0.03, 0.02, 0.06};
  data.group.assign(8, 0);
  data.groupLabels = {"1"};
  const MultilevelResult brownian = multilevelMetaAnalysis(star, data, quick());
  EvolutionRequest request;
  request.model = EvolutionModel::kLambda;
  const EvolutionOutcome fit = fitEvolution(star, data, quick(), request, brownian);
  ASSERT_TRUE(fit.result.evolution);
  EXPECT_FALSE(fit.result.evolution->identified);
  EXPECT_EQ(fit.result.logLik, brownian.logLik);
  ASSERT_FALSE(fit.result.modelNotices.empty());
  EXPECT_THAT(fit.result.modelNotices.back().error, HasSubstr("flat in lambda"));
}

}  // namespace
}  // namespace sylvara
