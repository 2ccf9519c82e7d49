#include "multilevel/multilevel_covariance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "phylogeny/newick_reader.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

// A polytomy at the root, a tip on a long branch, not ultrametric. Tip order a, b, c, d, e, f.
const char* const kTree = "((a:1,b:2):0.5,(c:1.5,(d:0.25,e:0.75):1):1,f:3);";

// Studies nested in one species (0: a, twice; 4: e, three times), one with a single effect (1),
// two across species (2: a, c, f; 3: b, d), and effects without a study.
EffectStructure effects() {
  EffectStructure s;
  s.species = {0, 0, 1, 2, 3, 4, 4, 4, 5, 0, 2, 5, 1, 3, 0};
  s.study = {0, 0, 1, 2, 3, 4, 4, 4, 2, 2, kNoStudy, kNoStudy, 3, kNoStudy, kNoStudy};
  s.variances = {0.02, 0.05,  0.01,  0.03,  0.04,  0.015, 0.025, 0.035,
                 0.06, 0.045, 0.012, 0.018, 0.022, 0.028, 0.033};
  s.studyCount = 5;
  return s;
}

std::vector<double> randomColumns(std::size_t k, std::size_t p, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> z(k * p);
  for (double& x : z) {
    x = normal(engine);
  }
  return z;
}

// V⁻¹z of the tree route against the dense route's, entry by entry, for p columns at once.
void expectSolvesAlike(const FactoredCovariance& tree, const FactoredCovariance& dense,
                       const std::vector<double>& z, std::size_t p) {
  const std::vector<double> t = tree.solve(z, p);
  const std::vector<double> d = dense.solve(z, p);
  ASSERT_EQ(t.size(), d.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_NEAR(t[i], d[i], 1e-8 * std::fabs(d[i]) + 1e-12) << "entry " << i;
  }
}

TEST(MultilevelCovariance, TreeRouteEqualsTheDenseMatrix) {
  const PhyloTree tree = parseNewickText(kTree, "t");
  const EffectStructure s = effects();
  const MultilevelTreeCovariance byTree(tree, s);
  const MultilevelDenseCovariance byMatrix(tree, s);
  EXPECT_EQ(byTree.spanningStudies(), 2u);
  const std::size_t k = s.species.size();
  const std::vector<double> z = randomColumns(k, 3, 7);
  // Zero variances (every level at its boundary in turn) and a change of variances after a
  // first factor, which the shared tree must follow.
  const std::vector<std::vector<double>> points = {{0.5, 0.25, 0.125, 0.0625},
                                                   {0.0, 0.25, 0.0, 0.5},
                                                   {2.0, 0.0, 1.0, 0.0},
                                                   {0.0, 0.0, 0.0, 0.0},
                                                   {0.125, 2.0, 0.5, 0.25}};
  std::unique_ptr<FactoredCovariance> earlier = byTree.factor(points[0]);
  for (const std::vector<double>& sigma2 : points) {
    SCOPED_TRACE(::testing::Message()
                 << sigma2[0] << " " << sigma2[1] << " " << sigma2[2] << " " << sigma2[3]);
    const std::unique_ptr<FactoredCovariance> t = byTree.factor(sigma2);
    const std::unique_ptr<FactoredCovariance> d = byMatrix.factor(sigma2);
    const std::vector<double> tp = t->crossProducts(z, 3);
    const std::vector<double> dp = d->crossProducts(z, 3);
    for (std::size_t i = 0; i < 9; ++i) {
      EXPECT_NEAR(tp[i], dp[i], 1e-8 * std::fabs(dp[i]) + 1e-12);
    }
    EXPECT_NEAR(t->logDeterminant(), d->logDeterminant(), 1e-8 * std::fabs(d->logDeterminant()));
    expectSolvesAlike(*t, *d, z, 3);
  }
  // The first factor, asked after the others, answers for its own variances.
  const std::unique_ptr<FactoredCovariance> d = byMatrix.factor(points[0]);
  EXPECT_NEAR(earlier->crossProducts(z, 3)[4], d->crossProducts(z, 3)[4],
              1e-8 * std::fabs(d->crossProducts(z, 3)[4]));
}

// Every figure of the restricted family against the dense matrix of the kept effects alone, on
// the same tree: a species gone whole (f, below the root's polytomy; e with its nested study),
// a nested study left with one effect, a spanning study left with one species, and two effects
// of one species gone with one left.
TEST(MultilevelCovariance, RestrictedTreeEqualsTheDenseMatrixOfTheKeptEffects) {
  const PhyloTree tree = parseNewickText(kTree, "t");
  const EffectStructure s = effects();
  const MultilevelTreeCovariance whole(tree, s);
  const std::size_t k = s.species.size();
  const std::vector<std::vector<std::size_t>> leftOut = {{8, 11}, {5, 6, 7}, {0}, {4, 12}, {0, 14}};
  const std::vector<std::vector<double>> points = {{0.5, 0.25, 0.125, 0.0625},
                                                   {2.0, 0.0, 1.0, 0.0}};
  for (const std::vector<std::size_t>& out : leftOut) {
    SCOPED_TRACE(::testing::Message() << "without effect " << out.front());
    std::vector<bool> keep(k, true);
    for (std::size_t i : out) {
      keep[i] = false;
    }
    EffectStructure kept;
    kept.studyCount = s.studyCount;
    for (std::size_t i = 0; i < k; ++i) {
      if (keep[i]) {
        kept.species.push_back(s.species[i]);
        kept.study.push_back(s.study[i]);
        kept.variances.push_back(s.variances[i]);
      }
    }
    const std::size_t n = kept.species.size();
    const std::unique_ptr<CovarianceFamily> restricted = whole.restricted(keep);
    ASSERT_NE(restricted, nullptr);
    ASSERT_EQ(restricted->size(), n);
    const MultilevelDenseCovariance byMatrix(tree, kept);
    const std::vector<double> z = randomColumns(n, 2, 11);
    for (const std::vector<double>& sigma2 : points) {
      const std::unique_ptr<FactoredCovariance> t = restricted->factor(sigma2);
      const std::unique_ptr<FactoredCovariance> d = byMatrix.factor(sigma2);
      EXPECT_NEAR(t->logDeterminant(), d->logDeterminant(), 1e-10 * std::fabs(d->logDeterminant()));
      const std::vector<double> tp = t->crossProducts(z, 2);
      const std::vector<double> dp = d->crossProducts(z, 2);
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(tp[i], dp[i], 1e-10 * std::fabs(dp[i]) + 1e-12);
      }
      expectSolvesAlike(*t, *d, z, 2);
      const std::optional<LevelDerivatives> td = t->levelDerivatives(z, 2);
      const std::optional<LevelDerivatives> dd = d->levelDerivatives(z, 2);
      ASSERT_TRUE(td && dd);
      for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
        EXPECT_NEAR(td->logDet[l], dd->logDet[l], 1e-10 * std::fabs(dd->logDet[l]) + 1e-12);
      }
      for (std::size_t i = 0; i < dd->sandwiches.size(); ++i) {
        EXPECT_NEAR(td->sandwiches[i], dd->sandwiches[i],
                    1e-10 * std::fabs(dd->sandwiches[i]) + 1e-12);
      }
      const std::vector<double> w(z.begin(), z.begin() + static_cast<long>(n));
      const std::optional<std::vector<double>> tk = t->levelProducts(w);
      const std::optional<std::vector<double>> dk = d->levelProducts(w);
      ASSERT_TRUE(tk && dk);
      ASSERT_EQ(tk->size(), dk->size());
      for (std::size_t i = 0; i < dk->size(); ++i) {
        EXPECT_NEAR((*tk)[i], (*dk)[i], 1e-10 * std::fabs((*dk)[i]) + 1e-12);
      }
      const std::optional<std::vector<double>> tt = t->levelTraces(z, 2);
      const std::optional<std::vector<double>> dt = d->levelTraces(z, 2);
      ASSERT_TRUE(tt && dt);
      ASSERT_EQ(tt->size(), dt->size());
      for (std::size_t l = 0; l < dt->size(); ++l) {
        EXPECT_NEAR((*tt)[l], (*dt)[l], 1e-10 * std::fabs((*dt)[l]) + 1e-12);
      }
    }
  }
}

// Blocks of V the tree takes at a tip: a pair of study 0 (correlated), a triple of study 4
// with unequal covariances, a pair of effects of species a without a study, and one of the
// spanning study 2 on species c and f... which spans, so only the dense route takes that one.
SamplingBlock block(std::vector<std::size_t> rows, std::vector<double> covariance) {
  SamplingBlock b;
  b.cluster = "c" + std::to_string(rows.front());
  b.rows = std::move(rows);
  b.covariance = std::move(covariance);
  return b;
}

EffectStructure correlatedEffects() {
  EffectStructure s = effects();
  const std::vector<double>& v = s.variances;
  const double r01 = 0.6 * std::sqrt(v[0] * v[1]);
  s.sampling.kind = SamplingKind::kFile;
  s.sampling.blocks = {
      block({0, 1}, {v[0], r01, r01, v[1]}),
      block({5, 6, 7}, {v[5], 0.01, -0.004, 0.01, v[6], 0.012, -0.004, 0.012, v[7]}),
      block({11}, {v[11]}), block({10, 14}, {v[10], -0.01, -0.01, v[14]})};
  s.sampling.blocks.erase(s.sampling.blocks.begin() + 2);  // a block holds two rows or more
  s.species[10] = 0;  // effects 10 and 14 on species a, in no study
  return s;
}

TEST(MultilevelCovariance, TreeRouteEqualsTheDenseMatrixWithCorrelatedSamplingErrors) {
  const PhyloTree tree = parseNewickText(kTree, "t");
  const EffectStructure s = correlatedEffects();
  ASSERT_EQ(spanningBlock(s), "");
  const MultilevelTreeCovariance byTree(tree, s);
  const MultilevelDenseCovariance byMatrix(tree, s);
  const std::size_t k = s.species.size();
  const std::vector<double> z = randomColumns(k, 3, 11);
  for (const std::vector<double>& sigma2 :
       std::vector<std::vector<double>>{{0.5, 0.25, 0.125, 0.0625},
                                        {0.0, 0.25, 0.0, 0.5},
                                        {2.0, 0.0, 1.0, 0.0},
                                        {0.0, 0.0, 0.0, 0.0}}) {
    SCOPED_TRACE(::testing::Message()
                 << sigma2[0] << " " << sigma2[1] << " " << sigma2[2] << " " << sigma2[3]);
    const std::unique_ptr<FactoredCovariance> t = byTree.factor(sigma2);
    const std::unique_ptr<FactoredCovariance> d = byMatrix.factor(sigma2);
    const std::vector<double> tp = t->crossProducts(z, 3);
    const std::vector<double> dp = d->crossProducts(z, 3);
    for (std::size_t i = 0; i < 9; ++i) {
      EXPECT_NEAR(tp[i], dp[i], 1e-8 * std::fabs(dp[i]) + 1e-12);
    }
    EXPECT_NEAR(t->logDeterminant(), d->logDeterminant(), 1e-8 * std::fabs(d->logDeterminant()));
    expectSolvesAlike(*t, *d, z, 3);
  }
  // The same V without its blocks differs: the blocks reach both routes.
  EffectStructure diagonal = s;
  diagonal.sampling.blocks.clear();
  const std::vector<double> sigma2 = {0.5, 0.25, 0.125, 0.0625};
  EXPECT_GT(std::fabs(MultilevelDenseCovariance(tree, diagonal).factor(sigma2)->logDeterminant() -
                      byMatrix.factor(sigma2)->logDeterminant()),
            1e-3);
}

// Blocks of V across species or studies beside nested ones and the spanning studies 2 and 3:
// {3, 8, 9} is study 2 on c, f and a; {4, 12} study 3 on d and b; {10, 11} two effects of c and
// f in no study; {0, 1} and {5, 6, 7} lie in one species and one study, so they are tips.
// `rho` gives V_ij = ρ·√(vᵢvⱼ), a shared control `control` (one block, {2, 13}, with a value
// above v₂, takes the general form), otherwise unequal covariances from a file.
EffectStructure spanningEffects(SamplingKind kind, double value) {
  EffectStructure s = effects();
  const std::vector<double>& v = s.variances;
  s.sampling.kind = kind;
  s.sampling.rho = kind == SamplingKind::kRho ? value : std::nan("");
  const std::vector<std::vector<std::size_t>> clusters = {{0, 1},    {3, 8, 9}, {4, 12},
                                                          {5, 6, 7}, {10, 11},  {2, 13}};
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    const std::vector<std::size_t>& rows = clusters[c];
    const std::size_t b = rows.size();
    std::vector<double> covariance(b * b);
    for (std::size_t x = 0; x < b; ++x) {
      for (std::size_t y = 0; y < b; ++y) {
        const double vx = v[rows[x]];
        const double vy = v[rows[y]];
        double entry = kind == SamplingKind::kRho ? value * std::sqrt(vx * vy)
                       : kind == SamplingKind::kSharedControl
                           ? (c == 5 ? 0.015 : value)
                           : 0.3 * std::sqrt(vx * vy) * std::cos(1.0 + x + 2.0 * y);
        covariance[x * b + y] = x == y ? vx : entry;
      }
    }
    if (kind == SamplingKind::kFile) {  // symmetric
      for (std::size_t x = 0; x < b; ++x) {
        for (std::size_t y = 0; y < x; ++y) {
          covariance[y * b + x] = covariance[x * b + y];
        }
      }
    }
    s.sampling.blocks.push_back(block(rows, covariance));
  }
  return s;
}

TEST(MultilevelCovariance, TreeRouteEqualsTheDenseMatrixWithBlocksAcrossSpecies) {
  const PhyloTree tree = parseNewickText(kTree, "t");
  struct Case {
    const char* name;
    SamplingKind kind;
    double value;
  };
  const Case kCases[] = {{"rho 0.5", SamplingKind::kRho, 0.5},
                         {"rho -0.3", SamplingKind::kRho, -0.3},
                         {"shared control", SamplingKind::kSharedControl, 0.008},
                         {"file", SamplingKind::kFile, 0.0}};
  const std::vector<std::vector<double>> points = {{0.5, 0.25, 0.125, 0.0625},
                                                   {0.3, 0.1, 0.0, 0.02},
                                                   {0.0, 0.0, 0.0, 0.0},
                                                   {2.0, 0.0, 1.0, 0.0},
                                                   {0.0, 0.5, 0.01, 0.5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const EffectStructure s = spanningEffects(c.kind, c.value);
    ASSERT_FALSE(spanningBlock(s).empty());
    const MultilevelTreeCovariance byTree(tree, s);
    const MultilevelDenseCovariance byMatrix(tree, s);
    EXPECT_EQ(byTree.spanningStudies(), 2u);
    const std::size_t k = s.species.size();
    const std::vector<double> z = randomColumns(k, 3, 13);
    for (const std::vector<double>& sigma2 : points) {
      SCOPED_TRACE(::testing::Message()
                   << sigma2[0] << " " << sigma2[1] << " " << sigma2[2] << " " << sigma2[3]);
      const std::unique_ptr<FactoredCovariance> t = byTree.factor(sigma2);
      const std::unique_ptr<FactoredCovariance> d = byMatrix.factor(sigma2);
      const std::vector<double> tp = t->crossProducts(z, 3);
      const std::vector<double> dp = d->crossProducts(z, 3);
      for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(tp[i], dp[i], 1e-8 * std::fabs(dp[i]) + 1e-12) << "entry " << i;
      }
      EXPECT_NEAR(t->logDeterminant(), d->logDeterminant(), 1e-8 * std::fabs(d->logDeterminant()));
      expectSolvesAlike(*t, *d, z, 3);
    }
  }
}

TEST(MultilevelCovariance, DenseMatrixHoldsTheBlocksOfV) {
  const PhyloTree tree = parseNewickText("(a:1,b:1);", "t");
  EffectStructure s;
  s.species = {0, 1, 1};
  s.study = {0, 0, 0};
  s.variances = {0.1, 0.2, 0.3};
  s.studyCount = 1;
  s.sampling.blocks = {block({0, 2}, {0.1, 0.05, 0.05, 0.3})};  // spans species a and b
  EXPECT_EQ(spanningBlock(s), "c0");
  // σ² = (0, 0, 0, 0): V itself, det = 0.2 · (0.1·0.3 − 0.05²).
  const std::unique_ptr<FactoredCovariance> f =
      MultilevelDenseCovariance(tree, s).factor({0.0, 0.0, 0.0, 0.0});
  EXPECT_NEAR(f->logDeterminant(), std::log(0.2 * (0.03 - 0.0025)), 1e-12);
  // 1′V⁻¹1 = 1/0.2 + (0.1 + 0.3 − 0.1)/0.0275.
  EXPECT_NEAR(f->crossProducts({1.0, 1.0, 1.0}, 1)[0], 5.0 + 0.3 / 0.0275, 1e-10);
}

TEST(MultilevelCovariance, CorrelationIsSharedPathOverRootDistances) {
  const PhyloTree tree = parseNewickText(kTree, "t");
  const std::vector<double> a = phylogeneticCorrelation(tree);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_DOUBLE_EQ(a[0 * 6 + 1], 0.5 / std::sqrt(1.5 * 2.5));    // a, b
  EXPECT_DOUBLE_EQ(a[3 * 6 + 4], 2.0 / std::sqrt(2.25 * 2.75));  // d, e
  EXPECT_DOUBLE_EQ(a[2 * 6 + 4], 1.0 / std::sqrt(2.5 * 2.75));   // c, e
  EXPECT_EQ(a[1 * 6 + 5], 0.0);                                  // b, f
  EXPECT_EQ(a[4 * 6 + 4], 1.0);
  EXPECT_EQ(a[4 * 6 + 2], a[2 * 6 + 4]);
}

// A tree built by hand may hold what no reader makes: a childless internal node between two
// tips, and a node with one child.
TEST(MultilevelCovariance, CorrelationTakesTreesAsTheyStand) {
  PhyloTree tree;
  TreeNode internal;
  internal.isInternal = true;
  const auto leaf = [](const char* name, double length) {
    TreeNode node;
    node.name = name;
    node.branchLength = length;
    return node;
  };
  const auto root = tree.insert_before(tree.end(), internal);
  internal.branchLength = 1.0;
  const auto x = tree.add_child(root, internal);
  tree.add_child(x, leaf("a", 1.0));
  tree.add_child(x, internal);  // childless
  internal.branchLength = 0.5;
  const auto y = tree.add_child(root, internal);
  const auto z = tree.add_child(y, internal);  // the only child of y
  tree.add_child(z, leaf("b", 1.5));
  tree.add_child(z, leaf("c", 0.5));
  tree.add_child(root, leaf("d", 2.0));
  const std::vector<double> a = phylogeneticCorrelation(tree);
  // Root distances a 2, b 2.5, c 1.5, d 2; a and b meet at the root, b and c at z (1.0).
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a[0 * 4 + 1], 0.0);
  EXPECT_DOUBLE_EQ(a[1 * 4 + 2], 1.0 / std::sqrt(2.5 * 1.5));
  EXPECT_EQ(a[0 * 4 + 3], 0.0);
  EXPECT_EQ(a[2 * 4 + 3], 0.0);
}

TEST(MultilevelCovariance, RejectsTipsAtTheRootAndTipsWithoutEffects) {
  EffectStructure s;
  s.species = {0, 1};
  s.study = {kNoStudy, kNoStudy};
  s.variances = {0.1, 0.1};
  const PhyloTree flat = parseNewickText("(a:0,b:1);", "t");
  for (const bool dense : {false, true}) {
    try {
      if (dense) {
        MultilevelDenseCovariance(flat, s);
      } else {
        MultilevelTreeCovariance(flat, s);
      }
      ADD_FAILURE() << "a tip at root distance 0 was accepted";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr("1 tip lies at distance 0 from the root, so the "
                                      "phylogenetic correlation is undefined: \"a\""));
    }
  }
  s.species = {0, 0};
  try {
    MultilevelTreeCovariance(parseNewickText("(a:1,b:1);", "t"), s);
    ADD_FAILURE() << "a tip without effects was accepted";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("tip \"b\" carries no effect"));
  }
}

}  // namespace
}  // namespace sylvara
