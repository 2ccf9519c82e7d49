#include "multilevel/multilevel_sparse_covariance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "multilevel/multilevel_covariance.h"
#include "phylogeny/newick_reader.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

// A polytomy at the root, a clade on a zero-length branch from the root (a, b), sister tips on
// zero-length branches (d, e), not ultrametric. Tip order a, b, c, d, e, f.
const char* const kTree = "((a:1,b:2):0,(c:1.5,(d:0,e:0):1):1,f:3);";

// Studies nested in one species (0: a, twice; 4: e, three times), one with a single effect
// (1), two across species (2: a, c, f; 3: b, d), and effects without a study.
EffectStructure effects() {
  EffectStructure s;
  s.species = {0, 0, 1, 2, 3, 4, 4, 4, 5, 0, 2, 5, 1, 3, 0};
  s.study = {0, 0, 1, 2, 3, 4, 4, 4, 2, 2, kNoStudy, kNoStudy, 3, kNoStudy, kNoStudy};
  s.variances = {0.02, 0.05,  0.01,  0.03,  0.04,  0.015, 0.025, 0.035,
                 0.06, 0.045, 0.012, 0.018, 0.022, 0.028, 0.033};
  s.studyCount = 5;
  return s;
}

SamplingBlock block(std::vector<std::size_t> rows, double correlation, const EffectStructure& s) {
  SamplingBlock b;
  b.cluster = "c" + std::to_string(rows.front());
  const std::size_t n = rows.size();
  b.covariance.resize(n * n);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = 0; y < n; ++y) {
      const double vx = s.variances[rows[x]];
      const double vy = s.variances[rows[y]];
      b.covariance[x * n + y] = x == y ? vx : correlation * std::sqrt(vx * vy) / (1.0 + x + y);
    }
  }
  b.rows = std::move(rows);
  return b;
}

// Blocks within one species and study ({0, 1}, {5, 6, 7}), and across them: {3, 8, 9} in
// study 2 on c, f and a, {10, 11} on c and f in no study.
EffectStructure withBlocks() {
  EffectStructure s = effects();
  s.sampling.kind = SamplingKind::kFile;
  s.sampling.blocks = {block({0, 1}, 0.6, s), block({5, 6, 7}, -0.5, s), block({3, 8, 9}, 0.7, s),
                       block({10, 11}, -0.4, s)};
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

void expectClose(const std::vector<double>& found, const std::vector<double>& expected,
                 const char* what) {
  ASSERT_EQ(found.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(found[i], expected[i], 1e-9 * std::fabs(expected[i]) + 1e-12)
        << what << " entry " << i;
  }
}

// ln det V, Z′V⁻¹Z and V⁻¹Z of the sparse system against the tree pass and the k × k matrix,
// at every boundary of the variances, a factor asked after later ones included.
TEST(MultilevelSparseCovariance, EqualsTheTreeAndTheDenseMatrix) {
  const PhyloTree tree = parseNewickText(kTree, "t");
  struct Case {
    const char* name;
    EffectStructure structure;
  };
  const Case kCases[] = {{"diagonal sampling", effects()}, {"blocks of V", withBlocks()}};
  const std::vector<std::vector<double>> points = {
      {0.5, 0.25, 0.125, 0.0625}, {0.0, 0.25, 0.0, 0.5},   {2.0, 0.0, 1.0, 0.0},
      {0.0, 0.0, 0.0, 0.0},       {0.125, 2.0, 0.5, 0.25}, {1e-9, 3.0, 1e-10, 0.0},
      {0.3, 0.1, 0.0, 0.02}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const EffectStructure& s = c.structure;
    const MultilevelSparseCovariance sparse(tree, s);
    const MultilevelTreeCovariance byTree(tree, s);
    const MultilevelDenseCovariance byMatrix(tree, s);
    const std::size_t k = s.species.size();
    const std::vector<double> z = randomColumns(k, 3, 5);
    const std::unique_ptr<FactoredCovariance> first = sparse.factor(points[0]);
    for (const std::vector<double>& sigma2 : points) {
      SCOPED_TRACE(::testing::Message()
                   << sigma2[0] << " " << sigma2[1] << " " << sigma2[2] << " " << sigma2[3]);
      const std::unique_ptr<FactoredCovariance> f = sparse.factor(sigma2);
      for (const FactoredCovariance* other :
           {byTree.factor(sigma2).release(), byMatrix.factor(sigma2).release()}) {
        const std::unique_ptr<const FactoredCovariance> o(other);
        EXPECT_NEAR(f->logDeterminant(), o->logDeterminant(),
                    1e-9 * std::fabs(o->logDeterminant()));
        expectClose(f->crossProducts(z, 3), o->crossProducts(z, 3), "cross-products");
        expectClose(f->solve(z, 3), o->solve(z, 3), "solve");
      }
    }
    expectClose(first->crossProducts(z, 3), byMatrix.factor(points[0])->crossProducts(z, 3),
                "the first factor");
  }
}

// A balanced clade of 2^depth tips named from `tip` on, lengths 1 inside and 0.5 at the tips.
std::string balancedClade(int depth, int& tip) {
  if (depth == 0) {
    return "s" + std::to_string(tip++) + ":0.5";
  }
  const std::string left = balancedClade(depth - 1, tip);
  return "(" + left + "," + balancedClade(depth - 1, tip) + "):1";
}

// The route choice: with `spanning` studies each on one effect of a species and one of the next
// in tip order (close relatives, so the sparse factor stays thin), the sparse system is taken
// once their Q × Q core outweighs it, and agrees with the tree there.
TEST(MultilevelSparseCovariance, TakenWhenTheTreeRoutesCoreOutweighsIt) {
  int tip = 0;
  const PhyloTree tree = parseNewickText(balancedClade(9, tip) + ";", "t");  // 512 species
  const std::size_t n = 512;
  struct Case {
    std::size_t spanning;
    bool sparse;
  };
  for (const Case& c : {Case{20, false}, Case{500, true}}) {
    SCOPED_TRACE(c.spanning);
    EffectStructure s;
    for (std::size_t sp = 0; sp < n; ++sp) {
      for (std::size_t e = 0; e < 3; ++e) {
        s.species.push_back(sp);
        s.study.push_back(kNoStudy);
        s.variances.push_back(0.01 + 0.001 * static_cast<double>((sp + e) % 7));
      }
    }
    for (std::size_t t = 0; t < c.spanning; ++t) {
      s.study[3 * t] = t;
      s.study[3 * (t + 1) + 1] = t;
    }
    s.studyCount = c.spanning;
    const MultilevelTreeCovariance byTree(tree, s);
    ASSERT_EQ(byTree.spanningStudies(), c.spanning);
    const std::unique_ptr<MultilevelSparseCovariance> sparse =
        cheaperSparseSystem(tree, s, treeFactorCost(byTree));
    EXPECT_EQ(sparse != nullptr, c.sparse);
    if (sparse != nullptr) {
      const std::vector<double> sigma2 = {0.2, 0.05, 0.1, 0.01};
      const std::vector<double> z = randomColumns(s.species.size(), 2, 3);
      const std::unique_ptr<FactoredCovariance> f = sparse->factor(sigma2);
      const std::unique_ptr<FactoredCovariance> t = byTree.factor(sigma2);
      EXPECT_NEAR(f->logDeterminant(), t->logDeterminant(), 1e-9 * std::fabs(t->logDeterminant()));
      expectClose(f->crossProducts(z, 2), t->crossProducts(z, 2), "cross-products");
    }
  }
}

TEST(MultilevelSparseCovariance, RejectsTipsAtTheRootAndTipsWithoutEffects) {
  EffectStructure s;
  s.species = {0, 1};
  s.study = {kNoStudy, kNoStudy};
  s.variances = {0.1, 0.1};
  struct Case {
    const char* tree;
    std::vector<std::size_t> species;
    const char* message;
  };
  const Case kCases[] = {
      {"(a:0,b:1);",
       {0, 1},
       "1 tip lies at distance 0 from the root, so the phylogenetic correlation is undefined: "
       "\"a\""},
      {"((a:0,b:0):0,c:1);", {0, 1, 2}, "2 tips lie at distance 0 from the root"},
      {"(a:1,b:1);", {0, 0}, "tip \"b\" carries no effect"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tree);
    s.species = c.species;
    s.study.assign(c.species.size(), kNoStudy);
    s.variances.assign(c.species.size(), 0.1);
    try {
      MultilevelSparseCovariance(parseNewickText(c.tree, "t"), s);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace sylvara
