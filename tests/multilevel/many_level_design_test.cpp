#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "meta/likelihood.h"
#include "meta/sparse_design.h"
#include "multilevel/multilevel_covariance.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {
namespace {

// The Moura fixture (species, yi, vi, study; study names quoted, with commas inside).
struct Fixture {
  PhyloTree tree;
  EffectStructure effects;
  std::vector<double> y;
};

Fixture readMoura() {
  Fixture f;
  const std::string stem = std::string(SYLVARA_TEST_DATA_DIR) + "/multilevel_moura";
  f.tree = readNewick(stem + "_tree.nwk");
  const std::vector<std::string> names = tipNames(f.tree);
  std::map<std::string, std::size_t> tipOf;
  for (std::size_t s = 0; s < names.size(); ++s) {
    tipOf[names[s]] = s;
  }
  std::map<std::string, std::size_t> studyOf;
  std::ifstream in(stem + "_data.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::size_t first = line.find(',');
    const std::size_t second = line.find(',', first + 1);
    const std::size_t third = line.find(',', second + 1);
    f.effects.species.push_back(tipOf.at(line.substr(0, first)));
    f.y.push_back(std::stod(line.substr(first + 1, second - first - 1)));
    f.effects.variances.push_back(std::stod(line.substr(second + 1, third - second - 1)));
    const auto found = studyOf.emplace(line.substr(third + 1), studyOf.size()).first;
    f.effects.study.push_back(found->second);
  }
  f.effects.studyCount = studyOf.size();
  return f;
}

// [y | 1 | indicators of levels 1 .. L − 1] for level (7i) mod L of effect i; with `dense`, the
// intercept added to every indicator: the same column space with no zero left.
std::vector<double> design(const std::vector<double>& y, std::size_t levels, bool dense) {
  const std::size_t k = y.size();
  std::vector<double> yx(k * (levels + 1), 0.0);
  std::copy(y.begin(), y.end(), yx.begin());
  for (std::size_t i = 0; i < k; ++i) {
    yx[k + i] = 1.0;
    const std::size_t level = (7 * i) % levels;
    for (std::size_t j = 1; j < levels; ++j) {
      yx[(j + 1) * k + i] = (j == level ? 1.0 : 0.0) + (dense ? 1.0 : 0.0);
    }
  }
  return yx;
}

// ℓ, ∂ℓ/∂σ², the average information and the fitted values Xβ̂ with their variances depend on
// X's column space only: a many-level design held sparsely gives them as the same design
// coded without zeros, which goes through the pass over every column pair. On the tree, for
// REML and ML (the k × k matrix answers the same seam, and is checked against the tree apart).
TEST(ManyLevelDesign, SparseDesignGivesTheFiguresOfTheDenseCoding) {
  const Fixture f = readMoura();
  const std::size_t k = f.y.size();
  const std::size_t levels = kSparseDesignColumns;
  const std::vector<double> sparseColumns = design(f.y, levels, false);
  const std::vector<double> denseColumns = design(f.y, levels, true);
  ASSERT_TRUE(sparseDesignOf(sparseColumns, k, levels));
  ASSERT_FALSE(sparseDesignOf(denseColumns, k, levels));
  const MultilevelTreeCovariance byTree(f.tree, f.effects);
  const std::vector<double> sigma2 = {0.05, 0.02, 0.01, 0.005};
  for (Estimation method : {Estimation::kReml, Estimation::kMl}) {
    SCOPED_TRACE(::testing::Message() << (method == Estimation::kReml ? "REML" : "ML"));
    const LikelihoodSurface sparse(byTree, sparseColumns, levels, method);
    const LikelihoodSurface dense(byTree, denseColumns, levels, method);
    const auto s = sparse.derivativesAt(sigma2);
    const auto d = dense.derivativesAt(sigma2);
    ASSERT_TRUE(s && d);
    EXPECT_NEAR(s->value.logLik, d->value.logLik, 1e-10 * std::fabs(d->value.logLik));
    EXPECT_EQ(sparse.at(sigma2).logLik, s->value.logLik);
    for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
      EXPECT_NEAR(s->gradient[l], d->gradient[l], 1e-8 * std::fabs(d->gradient[l]) + 1e-8);
      for (std::size_t m = 0; m < kMultilevelLevels; ++m) {
        const double ai = d->information[l * kMultilevelLevels + m];
        EXPECT_NEAR(s->information[l * kMultilevelLevels + m], ai, 1e-8 * std::fabs(ai));
      }
    }
    for (std::size_t i = 0; i < k; i += 97) {
      // x_i′β̂ and x_i′Bx_i in either coding.
      const auto fitted = [&](const std::vector<double>& yx, const LikelihoodValue& v) {
        double mean = 0.0;
        double variance = 0.0;
        for (std::size_t a = 0; a < levels; ++a) {
          mean += yx[(a + 1) * k + i] * v.beta[a];
          for (std::size_t b = 0; b < levels; ++b) {
            variance +=
                yx[(a + 1) * k + i] * v.betaCovariance[a * levels + b] * yx[(b + 1) * k + i];
          }
        }
        return std::vector<double>{mean, variance};
      };
      const std::vector<double> fs = fitted(sparseColumns, s->value);
      const std::vector<double> fd = fitted(denseColumns, d->value);
      EXPECT_NEAR(fs[0], fd[0], 1e-9) << "row " << i;
      EXPECT_NEAR(fs[1], fd[1], 1e-9 * fd[1]) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace sylvara
