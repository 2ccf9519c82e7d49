/*
 * Runs whole meta-analyses and compares the resulting records with stored oracle figures, exact
 * numbers and one another. Section A goes from a Studies value straight into
 * traditionalMetaAnalysis; the dense route goes through run(), which hands runAnalysis an
 * AnalysisInput and a CovarianceFactors, the seam that supplies V + τ²I for the whole sample and
 * for a single group. The factor classes here plug different covariances into that seam: dense
 * factors, plain elimination, a call counter and one that absorbs one-study groups. The expect
 * helpers compare records, and errorOf turns a NumericalError into its text.
 */
#include "meta/meta_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "meta/dense_covariance.h"
#include "meta/diagonal_covariance.h"
#include "meta/traditional_analysis.h"
#include "tests/meta/dense_reference.h"
#include "tests/meta/engine_fixture.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::OracleFigures;
using testing_support::readNumbers;
using testing_support::readStudies;
using testing_support::Studies;

// The oracle prints 12 significant digits.
void expectClose(double actual, double expected, const std::string& what) {
  // The small absolute part carries the check where the expected figure is 0 and the relative part
  // vanishes. For an expected 40 the margin is about 4e-9.
  EXPECT_NEAR(actual, expected, 1e-10 * std::fabs(expected) + 1e-13) << what;
}

// The oracle writes - for a p-value that does not exist, so presence is compared before the value.
// A failed ASSERT leaves only this helper: the caller goes on with the remaining figures.
void expectTest(const ChiSquareTest& t, const OracleFigures& o, const std::string& name) {
  expectClose(t.q, o.number(name + ".q"), name + ".q");
  EXPECT_EQ(t.df, std::stoi(o.text(name + ".df"))) << name;
  if (o.text(name + ".p") == "-") {
    EXPECT_FALSE(t.p.has_value()) << name;
  } else {
    ASSERT_TRUE(t.p.has_value()) << name;
    expectClose(*t.p, o.number(name + ".p"), name + ".p");
  }
}

void expectRow(const PooledRow& row, const OracleFigures& o, const std::string& name) {
  EXPECT_EQ(row.count, std::stoi(o.text(name + ".count"))) << name;
  expectClose(row.estimate.mean, o.number(name + ".mean"), name + ".mean");
  expectClose(row.estimate.variance, o.number(name + ".variance"), name + ".variance");
  expectClose(row.estimate.zSquared, o.number(name + ".zSquared"), name + ".zSquared");
  // The z test of a pooled mean has one degree of freedom whatever the group's size, so a row must
  // carry a p-value even where the group's heterogeneity test has none.
  ASSERT_TRUE(row.zTest.p.has_value());
  EXPECT_EQ(row.zTest.df, 1);
  expectClose(*row.zTest.p, o.number(name + ".p"), name + ".p");
  expectClose(row.lower(), o.number(name + ".lower"), name + ".lower");
  expectClose(row.upper(), o.number(name + ".upper"), name + ".upper");
}

// Every figure of the record against the oracle's dense-formula computation.
void expectMatchesOracle(const AnalysisResult& r, const OracleFigures& o,
                         const std::vector<std::string>& labels) {
  expectTest(r.between, o, "between");
  expectTest(r.within, o, "within");
  expectClose(r.total, o.number("total"), "total");
  expectTest(r.betweenRandom, o, "betweenRandom");
  expectClose(r.tau2, o.number("tau2"), "tau2");
  // These sizes guard the indexing below: a missing group would otherwise be read out of bounds.
  // The labels are given in order of first appearance in the data, the order the three group lists
  // must share.
  ASSERT_EQ(r.groups.size(), labels.size());
  ASSERT_EQ(r.fixedGroups.size(), labels.size());
  ASSERT_EQ(r.randomGroups.size(), labels.size());
  for (std::size_t j = 0; j < labels.size(); ++j) {
    const std::string& g = labels[j];
    EXPECT_EQ(r.groups[j].label, g);
    EXPECT_EQ(r.groups[j].count, std::stoi(o.text("group." + g + ".count")));
    expectTest(r.groups[j].test, o, "group." + g);
    EXPECT_EQ(r.fixedGroups[j].label, g);
    EXPECT_EQ(r.randomGroups[j].label, g);
    expectRow(r.fixedGroups[j], o, "fixedGroup." + g);
    expectRow(r.randomGroups[j], o, "randomGroup." + g);
  }
  EXPECT_EQ(r.fixedAll.label, "");
  EXPECT_EQ(r.randomAll.label, "");
  expectRow(r.fixedAll, o, "fixedAll");
  expectRow(r.randomAll, o, "randomAll");
  expectClose(r.summary.qFixed, o.number("summary.qFixed"), "qFixed");
  expectClose(r.summary.qRandom, o.number("summary.qRandom"), "qRandom");
  EXPECT_EQ(r.summary.studyCount, std::stoi(o.text("summary.studyCount")));
  expectClose(r.summary.logLikFixed, o.number("summary.logLikFixed"), "logLikFixed");
  expectClose(r.summary.logLikRandom, o.number("summary.logLikRandom"), "logLikRandom");
}

AnalysisResult sectionA(const Studies& s) {
  return traditionalMetaAnalysis(s.effects, s.variances, s.codes, s.names);
}

// The principal submatrices of a row-major k × k matrix for the groups of `design`.
std::vector<std::vector<double>> groupBlocks(const std::vector<double>& whole,
                                             const GroupDesign& design) {
  const std::size_t k = design.studyCount();
  std::vector<std::vector<double>> blocks;
  for (const std::vector<std::size_t>& members : design.members) {
    const std::size_t n = members.size();
    std::vector<double> block(n * n);
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = 0; q < n; ++q) {
        // Rows and columns are picked through the same member list, so the block keeps the group's
        // study order and the symmetry of the whole. For members {0, 2} and k = 5, block[1] is
        // whole[0 · 5 + 2] = whole[2] and block[2] is whole[10].
        block[p * n + q] = whole[members[p] * k + members[q]];
      }
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Dense covariances given as matrices: the whole k × k one and one per group, each factored
// when asked for, as section B's dense route factors them.
class DenseFactors final : public CovarianceFactors {
 public:
  // groups[j] must be the block of the design's group j. The blocks are not derived from the whole
  // matrix here, so a test can pair a regular whole matrix with a singular block.
  DenseFactors(std::vector<double> whole, std::vector<std::vector<double>> groups)
      : whole_(std::move(whole)), groups_(std::move(groups)) {}
  // The returned reference points into the single slot factor_, shared with group(). The next
  // request of either kind destroys the factor, so a caller must finish with one covariance before
  // it asks for another.
  const FactoredCovariance& whole(double tau2) override {
    factor_ = std::make_unique<DenseCovariance>(whole_, tau2);
    return *factor_;
  }
  // τ² is handed to DenseCovariance along with the block, so groups_[j] itself stays without τ²
  // and can be asked for again with another value.
  const FactoredCovariance& group(std::size_t j, double tau2) override {
    factor_ = std::make_unique<DenseCovariance>(groups_[j], tau2);
    return *factor_;
  }

 private:
  std::vector<double> whole_;
  std::vector<std::vector<double>> groups_;
  std::unique_ptr<DenseCovariance> factor_;
};

DenseFactors denseFactors(const std::vector<double>& v, const GroupDesign& design) {
  return DenseFactors(v, groupBlocks(v, design));
}

std::vector<double> diagonalMatrix(const std::vector<double>& variances) {
  const std::size_t k = variances.size();
  std::vector<double> v(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    v[i * k + i] = variances[i];
  }
  return v;
}

// The input takes the addresses of the effects, variances, design and names, so s and design have
// to live until runAnalysis returns. The codes in s are not passed on: the grouping comes from
// design alone, which must therefore be built from the same studies.
AnalysisResult run(CovarianceFactors& factors, const Studies& s, const GroupDesign& design,
                   const std::string& section = "section B", std::vector<int> groupPolytomies = {},
                   std::optional<int> treePolytomies = std::nullopt) {
  AnalysisInput input;
  input.effects = &s.effects;
  input.variances = &s.variances;
  input.design = &design;
  input.names = &s.names;
  input.section = section;
  input.groupPolytomies = std::move(groupPolytomies);
  input.treePolytomies = treePolytomies;
  return runAnalysis(factors, input);
}

// Only a NumericalError is turned into text; another exception escapes and fails the test. With no
// throw the text is "no error", which then fails the caller's substring match. Inside this
// function run is the parameter, not the run() above.
std::string errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const NumericalError& e) {
    return e.what();
  }
  return "no error";
}

Studies studiesOf(std::vector<double> effects, std::vector<double> variances,
                  std::vector<std::string> codes) {
  Studies s;
  s.effects = std::move(effects);
  s.variances = std::move(variances);
  s.codes = std::move(codes);
  return s;
}

TEST(SectionA, MatchesTheIndependentOracle) {
  const AnalysisResult r = sectionA(readStudies("engine_section_a.txt"));
  expectMatchesOracle(r, OracleFigures("engine_oracle_section_a.txt"), {"1", "12", "-3"});
  EXPECT_GT(r.tau2, 0.0);
  // The adjusted tests belong to an analysis that is given polytomy counts, and this call takes
  // none.
  EXPECT_FALSE(r.withinAdjusted.has_value());
  for (const GroupHeterogeneity& g : r.groups) {
    EXPECT_FALSE(g.adjusted.has_value());
  }
}

TEST(SectionA, MatchesTheOracleOnARealisticDataSet) {
  // 300 studies in 12 groups first met in the order 7, 10, -2, 1, 11, 3, 9, 2, 5, 4, 8, 6.
  const Studies s = readStudies("engine_realistic.txt");
  const AnalysisResult r = sectionA(s);
  expectMatchesOracle(r, OracleFigures("engine_oracle_realistic.txt"),
                      {"7", "10", "-2", "1", "11", "3", "9", "2", "5", "4", "8", "6"});
  EXPECT_EQ(r.between.df, 11);
  EXPECT_EQ(r.within.df, 288);
}

TEST(DenseSource, MatchesTheIndependentOracleForAGeneralCovariance) {
  const Studies s = readStudies("engine_section_a.txt");
  const GroupDesign design = makeGroupDesign(s.codes);
  const std::vector<double> v = readNumbers("engine_dense_covariance.txt");
  ASSERT_EQ(v.size(), s.effects.size() * s.effects.size());
  DenseFactors factors = denseFactors(v, design);
  const AnalysisResult r = run(factors, s, design);
  expectMatchesOracle(r, OracleFigures("engine_oracle_dense.txt"), {"1", "12", "-3"});
}

// Any covariance behind the seam gives the same figures: here one that answers Z′V⁻¹Z and
// ln det V by plain elimination, as a pass over a tree answers them without a factor.
class EliminatedCovariance final : public FactoredCovariance {
 public:
  // The order is set by the member declarations: v_ takes the entries first, then n_ is worked out
  // from v_, since the parameter has been moved from by then. 196 entries have the root 14, so n_
  // = 14; llround avoids the truncation of a plain cast.
  explicit EliminatedCovariance(std::vector<double> v)
      : v_(std::move(v)), n_(static_cast<std::size_t>(std::llround(std::sqrt(v_.size())))) {}
  std::size_t size() const override { return n_; }
  // With p = 0 there are no columns to work on and just the determinant is used. Nothing is
  // cached: this and crossProducts each eliminate V anew.
  double logDeterminant() const override {
    return testing_support::denseReference(v_, {}, 0).logDeterminant;
  }
  std::vector<double> crossProducts(const std::vector<double>& z, std::size_t p) const override {
    return testing_support::denseReference(v_, z, p).product;
  }

 private:
  std::vector<double> v_;
  std::size_t n_;
};

class EliminatedFactors final : public CovarianceFactors {
 public:
  // whole_ is declared before groups_, so the blocks are cut from the matrix once it has moved in.
  // With the members declared the other way round, groupBlocks would read a vector not yet
  // constructed.
  EliminatedFactors(std::vector<double> v, const GroupDesign& design)
      : whole_(std::move(v)), groups_(groupBlocks(whole_, design)) {}
  const FactoredCovariance& whole(double tau2) override { return made(whole_, tau2); }
  const FactoredCovariance& group(std::size_t j, double tau2) override {
    return made(groups_[j], tau2);
  }

 private:
  // v is taken by value, so τ² goes onto the diagonal of a copy, and whole_ and groups_ stay as
  // given: asked with τ² = 0 and then 0.1, the second matrix is V + 0.1·I. As in DenseFactors, the
  // reference lasts until the next request.
  const FactoredCovariance& made(std::vector<double> v, double tau2) {
    const std::size_t n = static_cast<std::size_t>(std::llround(std::sqrt(v.size())));
    for (std::size_t i = 0; i < n; ++i) {
      v[i * n + i] += tau2;
    }
    factor_ = std::make_unique<EliminatedCovariance>(std::move(v));
    return *factor_;
  }
  std::vector<double> whole_;
  std::vector<std::vector<double>> groups_;
  std::unique_ptr<EliminatedCovariance> factor_;
};

TEST(CrossProducts, AnyCovarianceAnsweringZWZMatchesTheOracle) {
  const Studies s = readStudies("engine_section_a.txt");
  const GroupDesign design = makeGroupDesign(s.codes);
  EliminatedFactors factors(readNumbers("engine_dense_covariance.txt"), design);
  // The class overrides size(), crossProducts() and logDeterminant() and leaves solve() and
  // designProducts() to the base class, so this run shows that those three answers are enough for
  // the full set of figures.
  expectMatchesOracle(run(factors, s, design), OracleFigures("engine_oracle_dense.txt"),
                      {"1", "12", "-3"});
}

TEST(DenseSource, WithTheDiagonalMatrixEqualsSectionA) {
  const Studies s = readStudies("engine_section_a.txt");
  const GroupDesign design = makeGroupDesign(s.codes);
  DenseFactors factors = denseFactors(diagonalMatrix(s.variances), design);
  expectMatchesOracle(run(factors, s, design), OracleFigures("engine_oracle_section_a.txt"),
                      {"1", "12", "-3"});
}

TEST(DenseSource, OneWeightDwarfingTheRestKeepsEveryQ) {
  // Regression: Q as y′Wy − b′A⁻¹b cancelled to nothing once one weight passed the others by
  // ~1e14: Q_T 2048 and Q_W 0 instead of 10.87 and 8.30 at a variance of 1e-20. V = S·R·S
  // with R = M/4 of ((((a:1,b:1):1,c:2):1,d:3):1,e:4); groups take principal blocks. Figures
  // from tests/oracle/extreme_weights_oracle.py (500 digits) with --blocks on that tree and
  // a 0.42 0.02 1 / b 0.17 0.034 1 / c 0.61 0.05 2 / d -0.12 0.03 1 / e 0.3 0.04 2, b changed.
  const double m[5][5] = {
      {4, 3, 2, 1, 0}, {3, 4, 2, 1, 0}, {2, 2, 4, 1, 0}, {1, 1, 1, 4, 0}, {0, 0, 0, 0, 4}};
  struct Case {
    const char* what;
    double effectB;
    double varianceB;
    double total;
    double within;
    double group1;
    double logLik;
  };
  const Case kCases[] = {
      {"variance 1e-20", 0.17, 1e-20, 10.869190528414264, 8.3036394451302131, 7.9021156128351189,
       21.376017096941589},
      {"variance 1e-300", 0.17, 1e-300, 10.869190526323099, 8.3036394447879538, 7.9021156120158259,
       343.73793011658897},
      {"effect 1e150", 1e150, 0.034, 7.0828124415751273e+301, 6.9237440927903020e+301,
       6.7822850123043281e+301, -1731.5837660247984},
  };
  const std::vector<std::string> codes = {"1", "1", "2", "1", "2"};
  const GroupDesign design = makeGroupDesign(codes);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> y = {0.42, c.effectB, 0.61, -0.12, 0.3};
    const std::vector<double> v = {0.02, c.varianceB, 0.05, 0.03, 0.04};
    std::vector<double> covariance(25);
    for (std::size_t i = 0; i < 5; ++i) {
      for (std::size_t j = 0; j < 5; ++j) {
        // The roots are taken apart because a product of two small variances can underflow: for
        // 1e-300 the diagonal would need 1e-600, which is 0, while 1e-150 · 1e-150 keeps 1e-300.
        covariance[i * 5 + j] = std::sqrt(v[i]) * (m[i][j] / 4.0) * std::sqrt(v[j]);
      }
    }
    DenseFactors factors = denseFactors(covariance, design);
    const AnalysisResult r = run(factors, studiesOf(y, v, codes), design);
    EXPECT_NEAR(r.total, c.total, 1e-9 * c.total);
    EXPECT_NEAR(r.within.q, c.within, 1e-9 * c.within);
    // Q_B is a difference of two larger figures, so its margin is scaled by Q_T: 10.869 − 8.304 =
    // 2.566 in the first case.
    EXPECT_NEAR(r.between.q, c.total - c.within, 1e-9 * c.total);
    EXPECT_NEAR(r.groups[0].test.q, c.group1, 1e-9 * c.group1);
    // Group 2 holds studies c and e, which share no path, and not the changed study b, so its Q is
    // the same in all three cases: 0.0961/0.09 = 1.0678.
    EXPECT_NEAR(r.groups[1].test.q, 1.0677777777777778, 1e-12);  // (0.61 − 0.3)²/0.09
    EXPECT_NEAR(r.summary.logLikFixed, c.logLik, 1e-9 * std::fabs(c.logLik));
  }
}

TEST(SectionA, OneWeightDwarfingTheRestKeepsQAndTau2) {
  // Regression: with one variance of 1e-180 the moments' group mean was a rounding step off and
  // w·ε² swamped the sums: group 3's Q printed 0.00 (true 19.87) and τ² 4.35e144 (true 0.0325);
  // a second variance of 1e-20 made Q_W 0.00 (true 43.43). examples/data.txt with those
  // variances; figures from tests/oracle/section_a_extreme_oracle.py (exact rationals).
  const std::vector<double> effects = {0.42, 0.17, 0.61, 0.56,  0.09, 0.13, -0.12,
                                       0.32, 0.08, 0.41, -0.25, 0.94, 0.78, 0.71,
                                       0.29, 0.15, 0.22, 0.69,  0.47, 0.88};
  const std::vector<double> variances = {0.021, 0.034, 0.045, 0.028, 0.052, 0.061, 0.039,
                                         0.012, 0.027, 0.018, 0.044, 0.031, 0.047, 0.066,
                                         0.038, 0.029, 0.057, 0.024, 0.049, 0.072};
  const std::vector<std::string> codes = {"1", "1", "1", "1", "1", "1", "1", "2", "2", "2",
                                          "2", "3", "3", "3", "3", "3", "3", "3", "3", "3"};
  struct Case {
    const char* what;
    double morus;  // study 19
    double acuta;  // study 2
    double total;
    double within;
    double group1;
    double group3;
    double tau2;
    double betweenRandom;
  };
  // Q_W is the sum of the group figures: 11.576 + 8.539 + 19.875 = 39.990 in the first case. In
  // the second the two precise studies differ by 0.47 − 0.17 = 0.30, so Q_T is 0.30²/1e-20 = 9e18,
  // while Q_W stays ordinary because they sit in different groups.
  const Case kCases[] = {
      {"Morus 1e-180", 1e-180, 0.034, 56.453506051416092, 39.990470864710268, 11.576409263183583,
       19.874760754069058, 0.032450902441792065, 7.6278029082172418},
      {"Morus 1e-180, Anas acuta 1e-20", 1e-180, 1e-20, 9e18, 43.430333844766146,
       15.016272243239456, 19.874760754069058, 0.030121296712384334, 8.3877161651951777},
  };
  // The margin is purely relative, so it fits figures as far apart as 0.03 and 9e18, but it would
  // demand an exact match for an expected 0.
  const auto near = [](double actual, double expected, const char* what) {
    EXPECT_NEAR(actual, expected, 1e-9 * std::fabs(expected)) << what;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<double> v = variances;
    // Study 19 belongs to group 3 and study 2 to group 1, so the Q of group 2 below is one
    // constant for both cases.
    v[18] = c.morus;
    v[1] = c.acuta;
    const AnalysisResult r = sectionA(studiesOf(effects, v, codes));
    near(r.total, c.total, "Q_T");
    near(r.within.q, c.within, "Q_W");
    near(r.groups[0].test.q, c.group1, "Q group 1");
    near(r.groups[1].test.q, 8.5393008474576266, "Q group 2");
    near(r.groups[2].test.q, c.group3, "Q group 3");
    near(r.tau2, c.tau2, "tau2");
    near(r.betweenRandom.q, c.betweenRandom, "random-effects Q_B");
    // The dense route on the same diagonal matrix.
    const GroupDesign design = makeGroupDesign(codes);
    DenseFactors factors = denseFactors(diagonalMatrix(v), design);
    const AnalysisResult d = run(factors, studiesOf(effects, v, codes), design);
    near(d.within.q, c.within, "dense Q_W");
    near(d.groups[2].test.q, c.group3, "dense Q group 3");
    near(d.tau2, c.tau2, "dense tau2");
  }
}

TEST(SectionA, DegreesOfFreedomFollowTheGroupCount) {
  // 7 studies in groups of 3, 1 and 3: Q_B on m − 1 = 2, Q_W on k − m = 4, groups n − 1.
  const AnalysisResult r = sectionA(studiesOf({0.1, 0.5, 0.3, 0.9, -0.2, 0.4, 0.6},
                                              {0.02, 0.03, 0.04, 0.05, 0.02, 0.03, 0.04},
                                              {"1", "1", "2", "1", "7", "7", "7"}));
  EXPECT_EQ(r.between.df, 2);
  EXPECT_EQ(r.betweenRandom.df, 2);
  EXPECT_EQ(r.within.df, 4);
  // Groups follow first appearance, 1, 2, 7, so the lone study is groups[1]. The groups' degrees
  // of freedom add up to those of Q_W: 2 + 0 + 2 = 4.
  ASSERT_EQ(r.groups.size(), 3u);
  EXPECT_EQ(r.groups[0].test.df, 2);
  EXPECT_EQ(r.groups[1].test.df, 0);
  EXPECT_EQ(r.groups[2].test.df, 2);
  EXPECT_EQ(r.fixedAll.zTest.df, 1);
}

TEST(SectionA, SingleStudyGroupIsAnalysedWithoutAPValue) {
  const AnalysisResult r =
      sectionA(studiesOf({0.1, 0.5, 0.37, 0.3}, {0.02, 0.03, 0.045, 0.04}, {"1", "1", "2", "1"}));
  const GroupHeterogeneity& single = r.groups[1];
  EXPECT_EQ(single.label, "2");
  EXPECT_EQ(single.count, 1);
  // With n − 1 = 0 there is no chi-square distribution to refer to, so p is absent rather than 0
  // or 1. Q is 0 because the group mean is the study's own effect; the margin allows for rounding.
  EXPECT_EQ(single.test.df, 0);
  EXPECT_FALSE(single.test.p.has_value());
  EXPECT_NEAR(single.test.q, 0.0, 1e-15);
  // Its pooled estimate is its own effect and variance, plus τ² in the random block.
  EXPECT_NEAR(r.fixedGroups[1].estimate.mean, 0.37, 1e-15);
  EXPECT_NEAR(r.fixedGroups[1].estimate.variance, 0.045, 1e-15);
  EXPECT_NEAR(r.randomGroups[1].estimate.variance, 0.045 + r.tau2, 1e-15);
  // The lone study does not cost the whole sample its p-value: Q_W still has k − m = 4 − 2 = 2
  // degrees of freedom, both from group 1.
  EXPECT_TRUE(r.within.p.has_value());
}

TEST(SectionA, SingleGroupHasNoBetweenTestAndRepeatsTheWholeSample) {
  const AnalysisResult r = sectionA(studiesOf({0.0, 2.0}, {1.0, 1.0}, {"5", "5"}));
  // With one group the group model is the common-mean model, so Q_W equals Q_T, and Q_B, their
  // difference, is 0 on m − 1 = 0 degrees of freedom.
  EXPECT_EQ(r.between.df, 0);
  EXPECT_FALSE(r.between.p.has_value());
  EXPECT_NEAR(r.between.q, 0.0, 1e-14);
  EXPECT_FALSE(r.betweenRandom.p.has_value());
  // Two studies 0 and 2 with unit variances: μ̂ = 1, σ² = 0.5, z² = 2, Q_T = 2.
  EXPECT_DOUBLE_EQ(r.total, 2.0);
  EXPECT_DOUBLE_EQ(r.within.q, 2.0);
  EXPECT_EQ(r.within.df, 1);
  EXPECT_DOUBLE_EQ(r.fixedAll.estimate.mean, 1.0);
  EXPECT_DOUBLE_EQ(r.fixedAll.estimate.variance, 0.5);
  EXPECT_DOUBLE_EQ(r.fixedAll.estimate.zSquared, 2.0);
  // The limit uses 1.96 as it stands: 1 − 1.96 · 0.7071 = −0.386. A normal quantile with more
  // digits would miss the 1e-15 margin.
  EXPECT_NEAR(r.fixedAll.lower(), 1.0 - 1.96 * std::sqrt(0.5), 1e-15);
  EXPECT_DOUBLE_EQ(r.groups[0].test.q, r.within.q);
  EXPECT_EQ(r.groups[0].test.df, r.within.df);
  EXPECT_DOUBLE_EQ(*r.groups[0].test.p, *r.within.p);
  EXPECT_DOUBLE_EQ(r.fixedGroups[0].estimate.mean, r.fixedAll.estimate.mean);
  // Q_W = 2 > k − m = 1: τ² = (2 − 1)/(2 − 1) = 1.
  EXPECT_DOUBLE_EQ(r.tau2, 1.0);
  // Adding τ² = 1 drops each weight from 1 to 1/(1 + 1) = 0.5; their sum is 1, and so is the
  // variance.
  EXPECT_DOUBLE_EQ(r.randomAll.estimate.variance, 1.0);
}

TEST(SectionA, EveryGroupASingleStudyGivesZeroTau2) {
  const AnalysisResult r =
      sectionA(studiesOf({0.1, 0.9, -0.4}, {0.02, 0.03, 0.05}, {"1", "2", "3"}));
  // A one-study group adds w − w²/w = 0 to the divisor of τ², and Q_W − (k − m) is 0 as well, so
  // the plain quotient would be 0/0. τ² must come out as exactly 0, not NaN. Q_B then takes up the
  // whole of Q_T.
  EXPECT_EQ(r.tau2, 0.0);
  EXPECT_EQ(r.within.df, 0);
  EXPECT_FALSE(r.within.p.has_value());
  EXPECT_NEAR(r.within.q, 0.0, 1e-12);
  EXPECT_EQ(r.between.df, 2);
  EXPECT_NEAR(r.between.q, r.total, 1e-12);
}

TEST(SectionA, ZeroTau2RepeatsTheFixedEffectsFigures) {
  // Homogeneous: Q_W below k − m.
  const AnalysisResult r = sectionA(studiesOf(
      {0.30, 0.32, 0.29, 0.50, 0.51}, {0.04, 0.05, 0.03, 0.04, 0.06}, {"1", "1", "1", "2", "2"}));
  // Q_W is about 0.012 against k − m = 3, so the moment estimate would be negative and is cut off
  // at 0. The comparisons that follow are exact: the random-effects figures have to repeat the
  // fixed-effects ones, not merely come close.
  EXPECT_EQ(r.tau2, 0.0);
  EXPECT_EQ(r.summary.qRandom, r.summary.qFixed);
  EXPECT_EQ(r.summary.logLikRandom, r.summary.logLikFixed);
  EXPECT_EQ(r.betweenRandom.q, r.between.q);
  EXPECT_EQ(r.randomAll.estimate.mean, r.fixedAll.estimate.mean);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(r.randomGroups[j].estimate.variance, r.fixedGroups[j].estimate.variance);
  }
}

TEST(SectionA, LargeDataSetKeepsFiniteLikelihoodAndPValues) {
  // Regression: the likelihood formed as a product was infinite for a few hundred studies, and
  // a hundred iterations of the chi-square series stopped the run near a thousand.
  const std::size_t k = 5000;
  std::vector<double> y(k);
  std::vector<double> v(k);
  std::vector<std::string> codes(k);
  for (std::size_t i = 0; i < k; ++i) {
    y[i] = 0.3 + 0.2 * std::sin(0.7 * static_cast<double>(i));
    v[i] = 0.01 + 0.04 * static_cast<double>((i * 37) % 11) / 10.0;
    // The cast comes before the subtraction: in std::size_t, 0 − 3 would wrap round to a huge
    // number. The codes run from -3 to 8, twelve groups in all.
    codes[i] = std::to_string(static_cast<int>(i % 12) - 3);
  }
  const AnalysisResult r = sectionA(studiesOf(y, v, codes));
  EXPECT_TRUE(std::isfinite(r.summary.logLikFixed));
  EXPECT_TRUE(std::isfinite(r.summary.logLikRandom));
  ASSERT_TRUE(r.within.p.has_value());
  EXPECT_EQ(r.within.df, static_cast<int>(k) - 12);
  // Independent check of the log-likelihood: −½(Σ ln v + k ln(6.2831853·s²)) − (k − 1)/2.
  double sw = 0.0;
  double swy = 0.0;
  double lnDet = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    sw += 1.0 / v[i];
    swy += y[i] / v[i];
    lnDet += std::log(v[i]);
  }
  double q = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    q += (y[i] - swy / sw) * (y[i] - swy / sw) / v[i];
  }
  // With this s² the exponent q/(2s²) is (k − 1)/2 = 2499.5 whatever the data. The exponential of
  // its negative is far below the double range, so the expected value is built from logarithms
  // throughout.
  const double s2 = q / static_cast<double>(k - 1);
  const double expected = -0.5 * (lnDet + static_cast<double>(k) * std::log(6.2831853 * s2)) -
                          0.5 * static_cast<double>(k - 1);
  EXPECT_NEAR(r.summary.logLikFixed, expected, 1e-9 * std::fabs(expected));
  EXPECT_NEAR(r.total, q, 1e-9 * q);
}

TEST(SectionA, WeightsManyOrdersOfMagnitudeApartKeepEveryFigure) {
  // Regression: with one variance of 1e-300, Σw² overflowed and made S −∞, so τ² came out 0;
  // moments about the first effect lost Q in cancellation, or overflowed (Σw(y − c))² to a Q of
  // NaN that stopped the run with a chi-square error. Figures from exact rational arithmetic.
  struct Case {
    const char* what;
    Studies studies;
    double total;
    double within;
    double tau2;
    double betweenRandom;
    double qRandom;
  };
  // In the first case the precise study fixes group 1's mean at 0.5, so its Q is 0.25/0.04 +
  // 0.04/0.05 = 7.05; group 2 gives 0.64/0.09 = 7.111, and Q_W is 14.161. Group 1's share of the
  // divisor, Σw − Σw²/Σw, tends to 2 · (25 + 20) = 90 as the large weight grows; group 2's is
  // 22.222. So τ² is (14.161 − 3)/112.222 = 0.09946.
  const Case kCases[] = {
      // A variance of 2⁻⁹⁹⁶ (about 1.5e-300), so that μ̂ = 0.5 is exact in double precision.
      {"precise study off the first effect",
       studiesOf({0.0, 0.5, 0.3, -0.2, 0.6}, {0.04, std::ldexp(1.0, -996), 0.05, 0.03, 0.06},
                 {"1", "1", "1", "2", "2"}),
       23.55, 14.161111111111111, 0.09945544554455446, 0.16251279425959544, 3.2619507277130166},
      {"precise study first, one group",
       studiesOf({0.42, 0.17, 0.61, 0.56, 0.09, 0.3}, {1e-300, 0.034, 0.045, 0.028, 0.052, 0.02},
                 {"1", "1", "1", "1", "1", "1"}),
       6.154688285570638, 6.154688285570638, 0.0036872376780349076, 0.0, 5.370720018699931},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const AnalysisResult r = sectionA(c.studies);
    EXPECT_NEAR(r.total, c.total, 1e-12 * c.total);
    EXPECT_NEAR(r.within.q, c.within, 1e-12 * c.within);
    EXPECT_NEAR(r.tau2, c.tau2, 1e-12 * c.tau2);
    // The margin is absolute because the second case has a single group and an expected Q_B of 0,
    // where a relative margin would be 0 too.
    EXPECT_NEAR(r.betweenRandom.q, c.betweenRandom, 1e-12);
    EXPECT_NEAR(r.summary.qRandom, c.qRandom, 1e-12 * c.qRandom);
  }
}

TEST(SectionA, EffectsOrWeightsBeyondTheDoubleRangeNameTheStudy) {
  // Regression: such data reached the chi-square routine as a NaN statistic and stopped the run
  // with "Invalid arguments in routine gammq", which says nothing about the data.
  struct Case {
    std::size_t study;
    double effect;
    double variance;
    const char* named;
  };
  // Squaring 1e200 or −1e308 overflows, while a variance of 1e-320 overflows as the weight 1/v.
  // That variance is subnormal and held with few digits, which is why the text expects
  // 9.999888672e-321. The study field counts from 0, the messages from 1.
  const Case kCases[] = {
      {0, 1e200, 0.021, "study 1 (Anas_platyrhynchos), effect size 1e+200 with variance 0.021"},
      {2, -1e308, 0.045, "study 3 (Aythya_ferina), effect size -1e+308"},
      {6, 0.3, 1e-320, "study 7 (Tadorna_tadorna), effect size 0.3 with variance 9.999888672e-321"},
  };
  const Studies base = readStudies("engine_section_a.txt");
  const GroupDesign design = makeGroupDesign(base.codes);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.named);
    Studies s = base;
    s.effects[c.study] = c.effect;
    s.variances[c.study] = c.variance;
    EXPECT_THAT(errorOf([&] { sectionA(s); }),
                AllOf(HasSubstr("(section A, all studies) exceed the range of double precision"),
                      HasSubstr(c.named)));
    // The dense route says the same of its matrix.
    DenseFactors dense = denseFactors(diagonalMatrix(s.variances), design);
    EXPECT_THAT(errorOf([&] { run(dense, s, design); }),
                AllOf(HasSubstr("(section B, all studies) exceed the range"), HasSubstr(c.named)));
  }
  // Regression: with two effects of 1e200 the median was one of them, and the notice blamed an
  // ordinary study ("study 3 (c), effect size 0.2"). Every study whose own term is beyond the
  // range is named, and only those.
  {
    Studies s = studiesOf({1e200, 0.3, 0.2, 1e200}, {0.01, 0.02, 0.03, 0.04}, {"1", "1", "2", "2"});
    s.names = {"a", "b", "c", "d"};
    const std::string message = errorOf([&] { sectionA(s); });
    // The text is matched through to the colon after study 4, so a third study added to the list
    // would break the match. The two are expected in study order.
    EXPECT_THAT(message, HasSubstr("the largest terms are those of study 1 (a), effect size 1e+200 "
                                   "with variance 0.01 and study 4 (d), effect size 1e+200 with "
                                   "variance 0.04: rescale"));
    EXPECT_THAT(message, Not(HasSubstr("(c)")));
  }
  // Effects 1e160 apart: every w·(y − μ̂)² is ordinary, but τ², of the order of their squared
  // spread, is not; V + τ²I used to blame the sampling variances.
  EXPECT_THAT(errorOf([&] {
                // With weights near 1e-100 a term is about 1e-100 · 1e320 = 1e220, well inside the
                // range, but dividing Q_W by a sum of such weights gives a τ² near 1e320.
                sectionA(studiesOf({1e160, -1e160, 3e160, 0.0, 1e159},
                                   {1e100, 1e100, 2e100, 1e100, 1e100}, {"1", "1", "1", "2", "2"}));
              }),
              HasSubstr("the between-study variance exceeds the range of double precision"));
}

TEST(RunAnalysis, AdjustsDegreesOfFreedomByPolytomies) {
  const Studies s = readStudies("engine_section_a.txt");
  const GroupDesign design = makeGroupDesign(s.codes);
  DenseFactors factors = denseFactors(diagonalMatrix(s.variances), design);
  const AnalysisResult r = run(factors, s, design, "section B", {1, 0, 2}, 3);
  ASSERT_TRUE(r.withinAdjusted.has_value());
  EXPECT_EQ(r.polytomies, 3);
  // The 14 studies less 3 groups less 3 polytomies leave 8. The adjustment does not touch Q: the
  // degrees of freedom change, and p with them.
  EXPECT_EQ(r.withinAdjusted->df, 14 - 3 - 3);
  EXPECT_EQ(r.withinAdjusted->q, r.within.q);
  EXPECT_NEAR(*r.withinAdjusted->p, 0.000124064876, 1e-12);  // chi-square(31.3033, 8), scipy
  // Group size less 1 less the group's own polytomies gives 3, 4 and 1. These add up to the 8
  // above because the groups' counts, 1 + 0 + 2, make up the tree's 3.
  const int expectedDf[] = {5 - 1 - 1, 5 - 1 - 0, 4 - 1 - 2};
  for (std::size_t j = 0; j < 3; ++j) {
    ASSERT_TRUE(r.groups[j].adjusted.has_value());
    EXPECT_EQ(r.groups[j].adjusted->df, expectedDf[j]);
    EXPECT_EQ(r.groups[j].adjusted->q, r.groups[j].test.q);
  }
  EXPECT_EQ(r.groups[2].polytomies, 2);
}

// Counts the requests the factors receive, to pin "each covariance factored once".
class CountingFactors final : public CovarianceFactors {
 public:
  // Requests are forwarded to inner, which is held by reference and has to outlive this object.
  // The lists keep the order of the requests as well as their number: τ² for the whole sample, the
  // group index for a group.
  explicit CountingFactors(CovarianceFactors& inner) : inner_(inner) {}
  const FactoredCovariance& whole(double tau2) override {
    wholeCalls.push_back(tau2);
    return inner_.whole(tau2);
  }
  const FactoredCovariance& group(std::size_t j, double tau2) override {
    groupCalls.push_back(j);
    return inner_.group(j, tau2);
  }
  std::vector<double> wholeCalls;
  std::vector<std::size_t> groupCalls;

 private:
  CovarianceFactors& inner_;
};

TEST(RunAnalysis, AsksForEachCovarianceOnce) {
  const Studies s = readStudies("engine_section_a.txt");
  const GroupDesign design = makeGroupDesign(s.codes);
  DenseFactors inner = denseFactors(diagonalMatrix(s.variances), design);
  CountingFactors counting(inner);
  const AnalysisResult r = run(counting, s, design);
  ASSERT_GT(r.tau2, 0.0);
  // First comes V, then V + τ²I with the very τ² of the record, compared exactly. The groups go
  // through the same two rounds, in group order.
  EXPECT_EQ(counting.wholeCalls, (std::vector<double>{0.0, r.tau2}));
  EXPECT_EQ(counting.groupCalls, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));

  // τ² = 0: V* is V, and nothing is factored a second time.
  Studies flat = s;
  // Equal effects give Q_W = 0, below k − m = 11, so τ² is 0. The variances are unchanged, so
  // inner still holds the right matrix and can be wrapped a second time.
  flat.effects.assign(s.effects.size(), 0.25);
  CountingFactors again(inner);
  EXPECT_EQ(run(again, flat, design).tau2, 0.0);
  EXPECT_EQ(again.wholeCalls.size(), 1u);
  EXPECT_EQ(again.groupCalls.size(), 3u);
}

// The dense factors that absorb the one-study groups: severalStudies is the whole matrix's
// block on the other groups' rows, each request recorded.
class AbsorbingFactors final : public CovarianceFactors {
 public:
  AbsorbingFactors(const std::vector<double>& whole, const GroupDesign& design)
      : inner_(whole, groupBlocks(whole, design)) {
    const std::size_t k = design.studyCount();
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < k; ++i) {
      // Rows are gathered in study order, not group by group: with codes a, b, a the lone b is
      // dropped and rows 0 and 2 remain.
      if (design.members[design.groupOf[i]].size() > 1) {
        rows.push_back(i);
      }
    }
    for (std::size_t p : rows) {
      // Rows form the outer loop, so several_ is filled row-major. If no group has several studies
      // it stays empty, and severalStudies() must then not be asked for.
      for (std::size_t q : rows) {
        several_.push_back(whole[p * k + q]);
      }
    }
  }
  const FactoredCovariance& whole(double tau2) override { return inner_.whole(tau2); }
  const FactoredCovariance& group(std::size_t j, double tau2) override {
    return inner_.group(j, tau2);
  }
  bool absorbsSingleStudyGroups() const override { return true; }
  // This slot is separate from the one inside inner_, so a request here leaves a factor from
  // whole() or group() alive; a second request here replaces the first.
  const FactoredCovariance& severalStudies(double tau2) override {
    severalCalls.push_back(tau2);
    factor_ = std::make_unique<DenseCovariance>(several_, tau2);
    return *factor_;
  }
  std::vector<double> severalCalls;

 private:
  DenseFactors inner_;
  std::vector<double> several_;
  std::unique_ptr<DenseCovariance> factor_;
};

void expectSameTest(const ChiSquareTest& a, const ChiSquareTest& b, const std::string& what) {
  expectClose(a.q, b.q, what + ".q");
  EXPECT_EQ(a.df, b.df) << what;
  // p must be present in both or absent in both. The ASSERT leaves the helper before an empty
  // optional could be dereferenced.
  ASSERT_EQ(a.p.has_value(), b.p.has_value()) << what;
  if (b.p) {
    expectClose(*a.p, *b.p, what + ".p");
  }
}

void expectSameRow(const PooledRow& a, const PooledRow& b, const std::string& what) {
  EXPECT_EQ(a.label, b.label) << what;
  EXPECT_EQ(a.count, b.count) << what;
  expectClose(a.estimate.mean, b.estimate.mean, what + ".mean");
  expectClose(a.estimate.variance, b.estimate.variance, what + ".variance");
  expectClose(a.estimate.zSquared, b.estimate.zSquared, what + ".zSquared");
  expectSameTest(a.zTest, b.zTest, what + ".z");
}

// Every figure of two records, to 1e-10 relative.
void expectSameResult(const AnalysisResult& a, const AnalysisResult& b) {
  expectSameTest(a.between, b.between, "between");
  expectSameTest(a.within, b.within, "within");
  expectClose(a.total, b.total, "total");
  expectSameTest(a.betweenRandom, b.betweenRandom, "betweenRandom");
  expectClose(a.tau2, b.tau2, "tau2");
  expectSameRow(a.fixedAll, b.fixedAll, "fixedAll");
  expectSameRow(a.randomAll, b.randomAll, "randomAll");
  ASSERT_EQ(a.groups.size(), b.groups.size());
  for (std::size_t j = 0; j < b.groups.size(); ++j) {
    EXPECT_EQ(a.groups[j].count, b.groups[j].count);
    expectSameTest(a.groups[j].test, b.groups[j].test, "group " + b.groups[j].label);
    expectSameRow(a.fixedGroups[j], b.fixedGroups[j], "fixed group " + b.groups[j].label);
    expectSameRow(a.randomGroups[j], b.randomGroups[j], "random group " + b.groups[j].label);
  }
  expectClose(a.summary.qFixed, b.summary.qFixed, "qFixed");
  expectClose(a.summary.qRandom, b.summary.qRandom, "qRandom");
  EXPECT_EQ(a.summary.studyCount, b.summary.studyCount);
  expectClose(a.summary.logLikFixed, b.summary.logLikFixed, "logLikFixed");
  expectClose(a.summary.logLikRandom, b.summary.logLikRandom, "logLikRandom");
}

// A one-study group's free mean takes its row: absorbed, the figures are those of the m × m
// design, for a general covariance, with some, all but one or all groups of one study.
TEST(RunAnalysis, AbsorbingOneStudyGroupsKeepsEveryFigure) {
  const Studies base = readStudies("engine_section_a.txt");
  const std::vector<double> v = readNumbers("engine_dense_covariance.txt");
  const std::size_t k = base.effects.size();
  struct Case {
    const char* what;
    std::vector<std::size_t> alone;  // studies given a group of their own
  };
  std::vector<std::size_t> allButTwo;
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < k; ++i) {
    all.push_back(i);
    // Studies 0 and 2 have to share a code in the data. Were they in two groups, no group would
    // have several studies, and the check on τ² > 0 below would fail.
    if (i != 0 && i != 2) {
      allButTwo.push_back(i);
    }
  }
  const Case kCases[] = {{"three alone", {1, 6, 13}},
                         {"one group of two left", allButTwo},
                         {"every study alone", all}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Studies s = base;
    // The index makes the code unique, so the study leaves its group for one of its own: study 6
    // becomes alone6. The design is built after this loop because labels and members both change.
    for (std::size_t i : c.alone) {
      s.codes[i] = "alone" + std::to_string(i);
    }
    const GroupDesign design = makeGroupDesign(s.codes);
    DenseFactors full = denseFactors(v, design);
    AbsorbingFactors absorbing(v, design);
    const AnalysisResult expected = run(full, s, design);
    const AnalysisResult r = run(absorbing, s, design);
    expectSameResult(r, expected);
    // τ² > 0 wherever a group has several studies, so V + τ²I is absorbed too.
    EXPECT_EQ(r.tau2 > 0.0, c.alone.size() < k);
    const std::vector<double> asked =
        c.alone.size() == k ? std::vector<double>() : std::vector<double>{0.0, r.tau2};
    // The calls are compared by τ² and order: V first, then V + τ²I. With every study alone there
    // are no rows left to factor, so no call is allowed.
    EXPECT_EQ(absorbing.severalCalls, asked);
  }
}

TEST(SingularCovariance, NamesTheMatrixAndTheStudy) {
  Studies s = readStudies("engine_section_a.txt");
  // Indices count from 0 and messages from 1: index 4 is study 5, index 9 is study 10. Two
  // variances are spoiled so that the message has to name both, not just the first.
  s.variances[4] = 0.0;
  s.variances[9] = -0.5;
  EXPECT_THAT(errorOf([&] { sectionA(s); }),
              AllOf(HasSubstr("section A, all studies"), HasSubstr("study 5 (Cygnus_olor)"),
                    HasSubstr("sampling variance 0"), HasSubstr("study 10 (Netta_rufina)"),
                    HasSubstr("zero variance")));

  // Dense: zero-length sister tips make two rows equal; a group matrix fails on its own.
  const Studies d = readStudies("engine_section_a.txt");
  const GroupDesign design = makeGroupDesign(d.codes);
  const std::size_t k = d.effects.size();
  std::vector<double> v = readNumbers("engine_dense_covariance.txt");
  const std::size_t a = 0;
  const std::size_t b = 4;  // both in group "1"
  for (std::size_t j = 0; j < k; ++j) {
    // Row and column are both copied to keep the matrix symmetric. Afterwards V(0, 4) = V(0, 0) =
    // V(4, 4), a correlation of exactly 1, which leaves nothing for study 5's pivot once study 1
    // is eliminated.
    v[b * k + j] = v[a * k + j];
    v[j * k + b] = v[j * k + a];
  }
  v[b * k + b] = v[a * k + a];
  {
    DenseFactors factors = denseFactors(v, design);
    EXPECT_THAT(errorOf([&] { run(factors, d, design); }),
                AllOf(HasSubstr("covariance matrix (section B, all studies)"),
                      HasSubstr("study 5 (Cygnus_olor)"),
                      HasSubstr("perfectly correlated with study 1 (Anas_platyrhynchos)"),
                      HasSubstr("zero-length branches")));
  }
  {
    const std::vector<double> good = readNumbers("engine_dense_covariance.txt");
    // The whole matrix is regular and just the block of group 1 is spoiled, so the error has to
    // come from the group step. The failing row is counted within that block, yet the message must
    // name the study by its place in the whole data set.
    DenseFactors factors(good, groupBlocks(v, design));
    EXPECT_THAT(errorOf([&] { run(factors, d, design); }),
                AllOf(HasSubstr("covariance matrix (section B, group 1)"),
                      HasSubstr("at study 5 (Cygnus_olor)"),
                      HasSubstr("perfectly correlated with study 1 (Anas_platyrhynchos)")));
  }
  {
    // Study 9's row the sum of studies 2 and 3: singular without a perfectly correlated pair.
    std::vector<double> sum = readNumbers("engine_dense_covariance.txt");
    for (std::size_t j = 0; j < k; ++j) {
      sum[8 * k + j] = sum[j * k + 8] = sum[1 * k + j] + sum[2 * k + j];
    }
    // The variance of a sum, V(1, 1) + 2V(1, 2) + V(2, 2), keeps the row an exact combination of
    // rows 1 and 2. A smaller value would make the matrix indefinite, a larger one regular.
    sum[8 * k + 8] = sum[1 * k + 1] + 2.0 * sum[1 * k + 2] + sum[2 * k + 2];
    Studies e = d;
    // The variances passed to the analysis are kept equal to the diagonal of the matrix that is
    // factored.
    e.variances[8] = sum[8 * k + 8];
    DenseFactors factors = denseFactors(sum, design);
    EXPECT_THAT(errorOf([&] { run(factors, e, design); }),
                AllOf(HasSubstr("covariance matrix (section B, all studies) is singular or not "
                                "positive definite at study 9"),
                      HasSubstr("which depends linearly on the studies before it")));
  }
}

}  // namespace
}  // namespace sylvara
