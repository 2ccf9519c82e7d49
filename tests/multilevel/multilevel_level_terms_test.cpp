#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "meta/likelihood.h"
#include "meta/variance_fit.h"
#include "multilevel/multilevel_covariance.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {
namespace {

// A fixture's tree, its effects and [y | X]: X the intercept, then a 0/1 column and a continuous
// one when p = 3.
struct Nested {
  PhyloTree tree;
  EffectStructure effects;
  std::vector<double> y;
};

// The fields of one line of a fixture's table, quotes ("" inside them) taken off.
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The fixture multilevel_<name>_tree.nwk with multilevel_<name>_data.csv (species, yi, vi,
// group, study).
Nested readFixture(const std::string& name) {
  Nested n;
  const std::string stem = std::string(SYLVARA_TEST_DATA_DIR) + "/multilevel_" + name;
  n.tree = readNewick(stem + "_tree.nwk");
  const std::vector<std::string> names = tipNames(n.tree);
  std::map<std::string, std::size_t> tipOf;
  for (std::size_t s = 0; s < names.size(); ++s) {
    tipOf[names[s]] = s;
  }
  std::map<std::string, std::size_t> studyOf;
  std::ifstream in(stem + "_data.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = csvFields(line);
    n.effects.species.push_back(tipOf.at(fields.at(0)));
    n.y.push_back(std::stod(fields.at(1)));
    n.effects.variances.push_back(std::stod(fields.at(2)));
    const auto found = studyOf.emplace(fields.at(4), studyOf.size()).first;
    n.effects.study.push_back(found->second);
  }
  n.effects.studyCount = studyOf.size();
  return n;
}

Nested readNested() { return readFixture("nested"); }

// A fixture with ρ = 0.4 between the sampling errors of a few effects on several species and
// in several studies (a block of V that spans both).
Nested withSpanningBlock(Nested n) {
  n.effects.sampling.kind = SamplingKind::kRho;
  n.effects.sampling.rho = 0.4;
  SamplingBlock block;
  block.cluster = "across";
  block.rows = {0, 7, 19, 33};
  const std::size_t b = block.rows.size();
  block.covariance.assign(b * b, 0.0);
  for (std::size_t x = 0; x < b; ++x) {
    for (std::size_t y = 0; y < b; ++y) {
      const double vx = n.effects.variances[block.rows[x]];
      const double vy = n.effects.variances[block.rows[y]];
      block.covariance[x * b + y] = x == y ? vx : 0.4 * std::sqrt(vx * vy);
    }
  }
  n.effects.sampling.blocks.push_back(block);
  return n;
}

// A heteroscedastic observation level, σ²_observation·wᵢ, with weights over two decades.
Nested withObservationWeights(Nested n) {
  for (std::size_t i = 0; i < n.y.size(); ++i) {
    n.effects.observationWeight.push_back(std::exp(2.3 * std::sin(1.3 * static_cast<double>(i))));
  }
  return n;
}

// The fixtures the derivatives are checked on: studies nested in species, studies that span
// species, and either with a block of V that spans (the block alone brings Woodbury's columns);
// and with observation weights.
std::vector<std::pair<std::string, Nested>> fixtures() {
  return {{"nested", readNested()},
          {"nested with a spanning block", withSpanningBlock(readNested())},
          {"crossed", readFixture("crossed")},
          {"crossed with a spanning block", withSpanningBlock(readFixture("crossed"))},
          {"nested, weighted", withObservationWeights(readNested())},
          {"crossed with a spanning block, weighted",
           withObservationWeights(withSpanningBlock(readFixture("crossed")))}};
}

std::vector<double> columns(const Nested& n, std::size_t p) {
  const std::size_t k = n.y.size();
  std::vector<double> yx = n.y;
  for (std::size_t i = 0; i < k; ++i) {
    yx.push_back(1.0);
  }
  for (std::size_t i = 0; p == 3 && i < k; ++i) {
    yx.push_back(n.effects.species[i] % 3 == 0 ? 1.0 : 0.0);
  }
  for (std::size_t i = 0; p == 3 && i < k; ++i) {
    yx.push_back(std::sin(0.7 * static_cast<double>(i)));
  }
  return yx;
}

// Points inside and with levels at their boundary.
const std::vector<std::vector<double>> kPoints = {{0.05, 0.02, 0.01, 0.005},
                                                  {0.08, 0.0, 0.03, 0.01},
                                                  {0.0, 0.04, 0.0, 0.02},
                                                  {0.1, 0.01, 0.02, 0.0}};

TEST(MultilevelLevelTerms, TreeDerivativesAndProductsEqualTheDenseOnes) {
  for (const auto& [name, n] : fixtures()) {
    SCOPED_TRACE(name);
    const MultilevelTreeCovariance byTree(n.tree, n.effects);
    const MultilevelDenseCovariance byMatrix(n.tree, n.effects);
    ASSERT_EQ(byTree.groupColumns() > 0, name != "nested" && name != "nested, weighted");
    ASSERT_TRUE(byTree.offersLevelDerivatives());
    const std::vector<double> z = columns(n, 3);
    for (const std::vector<double>& sigma2 : kPoints) {
      SCOPED_TRACE(::testing::Message()
                   << sigma2[0] << " " << sigma2[1] << " " << sigma2[2] << " " << sigma2[3]);
      const auto t = byTree.factor(sigma2)->levelDerivatives(z, 4);
      const auto d = byMatrix.factor(sigma2)->levelDerivatives(z, 4);
      ASSERT_TRUE(t && d);
      for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
        EXPECT_NEAR(t->logDet[l], d->logDet[l], 1e-9 * std::fabs(d->logDet[l]));
      }
      for (std::size_t e = 0; e < d->sandwiches.size(); ++e) {
        EXPECT_NEAR(t->sandwiches[e], d->sandwiches[e], 1e-9 * std::fabs(d->sandwiches[e]) + 1e-9);
      }
      const std::vector<double> w(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n.y.size()));
      const auto tp = byTree.factor(sigma2)->levelProducts(w);
      const auto dp = byMatrix.factor(sigma2)->levelProducts(w);
      ASSERT_TRUE(tp && dp);
      for (std::size_t e = 0; e < dp->size(); ++e) {
        EXPECT_NEAR((*tp)[e], (*dp)[e], 1e-10 * std::fabs((*dp)[e]) + 1e-12);
      }
      // The one-pass traces of several columns against the dense products a column at a time.
      const auto tt = byTree.factor(sigma2)->levelTraces(z, 4);
      const auto dt = byMatrix.factor(sigma2)->levelTraces(z, 4);
      ASSERT_TRUE(tt && dt);
      ASSERT_EQ(tt->size(), kMultilevelLevels);
      for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
        EXPECT_NEAR((*tt)[l], (*dt)[l], 1e-10 * std::fabs((*dt)[l]));
      }
      // Ten copies of the columns, past one block of columns: ten times the traces.
      std::vector<double> wide;
      for (int copy = 0; copy < 10; ++copy) {
        wide.insert(wide.end(), z.begin(), z.end());
      }
      const auto wt = byTree.factor(sigma2)->levelTraces(wide, 40);
      ASSERT_TRUE(wt);
      for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
        EXPECT_NEAR((*wt)[l], 10.0 * (*dt)[l], 1e-10 * std::fabs((*dt)[l]));
      }
    }
  }
}

// ∂ℓ/∂σ²_l against central differences of ℓ (extrapolated, on the dense route, which takes a
// variance a hair below 0), and the tree's average information against the dense one's, for REML
// and ML with one and three fixed-effect columns.
TEST(MultilevelLevelTerms, GradientMatchesCentralDifferencesOfTheLikelihood) {
  for (const auto& [name, n] : fixtures()) {
    SCOPED_TRACE(name);
    const MultilevelTreeCovariance byTree(n.tree, n.effects);
    const MultilevelDenseCovariance byMatrix(n.tree, n.effects);
    for (Estimation method : {Estimation::kReml, Estimation::kMl}) {
      for (std::size_t p : {1u, 3u}) {
        const LikelihoodSurface tree(byTree, columns(n, p), p, method);
        const LikelihoodSurface dense(byMatrix, columns(n, p), p, method);
        for (const std::vector<double>& sigma2 : kPoints) {
          SCOPED_TRACE(::testing::Message()
                       << (method == Estimation::kReml ? "REML" : "ML") << " p " << p << " at "
                       << sigma2[0] << " " << sigma2[1] << " " << sigma2[2] << " " << sigma2[3]);
          const auto t = tree.derivativesAt(sigma2);
          const auto d = dense.derivativesAt(sigma2);
          ASSERT_TRUE(t && d);
          EXPECT_NEAR(t->value.logLik, d->value.logLik, 1e-10 * std::fabs(d->value.logLik));
          for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
            const auto central = [&](double h) {
              std::vector<double> up = sigma2;
              std::vector<double> down = sigma2;
              up[l] += h;
              down[l] -= h;
              return (dense.at(up).logLik - dense.at(down).logLik) / (2.0 * h);
            };
            // Richardson's extrapolation: the surface bends sharply near σ² = 0.
            const double difference = (4.0 * central(5e-6) - central(1e-5)) / 3.0;
            EXPECT_NEAR(t->gradient[l], difference, 1e-8 * std::fabs(difference) + 1e-8)
                << "level " << l;
            for (std::size_t m = 0; m < kMultilevelLevels; ++m) {
              const double ai = d->information[l * kMultilevelLevels + m];
              EXPECT_NEAR(t->information[l * kMultilevelLevels + m], ai, 1e-9 * std::fabs(ai));
            }
          }
        }
      }
    }
  }
}

// Average-information steps reach the search's maximum in a few steps: ℓ no lower, σ² alike
// where ℓ is not flat, a variance the search ends at 0 at 0 too.
TEST(MultilevelLevelTerms, AverageInformationStepsReachTheSearchsMaximum) {
  for (const auto& [name, n] : fixtures()) {
    SCOPED_TRACE(name);
    const MultilevelTreeCovariance byTree(n.tree, n.effects);
    const std::vector<bool> free(kMultilevelLevels, true);
    const std::vector<double> start(kMultilevelLevels, 0.05);
    for (Estimation method : {Estimation::kReml, Estimation::kMl}) {
      for (std::size_t p : {1u, 3u}) {
        SCOPED_TRACE(::testing::Message()
                     << (method == Estimation::kReml ? "REML" : "ML") << " p " << p);
        const LikelihoodSurface surface(byTree, columns(n, p), p, method);
        const VarianceFit searched = maximiseLikelihood(surface, start, free, 0.05);
        FitControl control;
        control.averageInformation = true;
        const VarianceFit stepped = maximiseLikelihood(surface, start, free, 0.05, control);
        ASSERT_TRUE(searched.converged && stepped.converged) << stepped.failure;
        EXPECT_EQ(stepped.method, FitMethod::kAverageInformation);
        EXPECT_LE(stepped.steps, 20);
        EXPECT_GE(stepped.value.logLik, searched.value.logLik - 1e-10);
        for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
          EXPECT_NEAR(stepped.sigma2[l], searched.sigma2[l], 1e-4 * searched.sigma2[l] + 1e-9)
              << "level " << l;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sylvara
