#include "phylogeny/branch_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_queries.h"
#include "tree_class/tree_index.h"

namespace sylvara {
namespace {

PhyloTree read(const std::string& text) { return parseNewickText(text, "t"); }

// M(i, j), the root distance of the common ancestor of tips i and j, n × n row-major.
std::vector<double> sharedPaths(const PhyloTree& tree) {
  const TreeIndex index(tree);
  const std::size_t n = index.tipCount();
  std::vector<double> m(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t a = std::min(index.tipNode(i), index.tipNode(j));
      const std::size_t b = std::max(index.tipNode(i), index.tipNode(j));
      m[i * n + j] = index.rootDistance(index.commonAncestor(a, b));
    }
  }
  return m;
}

// Not ultrametric, with a multifurcation and a zero-length branch: tips A, B, C, D, E at
// heights 2, 3, 3, 3, 2.5; T = 3.
constexpr const char* kTree = "((A:1,B:2):1,(C:0.5,D:0.5,E:0):2.5)root;";

TEST(BranchTransform, SharedPathsAreTheModelsCovariance) {
  const PhyloTree tree = read(kTree);
  const std::vector<double> m = sharedPaths(tree);
  const std::vector<double> h = {2, 3, 3, 3, 2.5};
  const std::size_t n = h.size();
  const double t = 3.0;
  struct Case {
    const char* name;
    BranchTransform transform;
    double theta;
    std::function<double(std::size_t, std::size_t)> expected;  // the model's M(i, j)
  };
  const Case kCases[] = {
      {"lambda", BranchTransform::kLambda, 0.4,
       [&](std::size_t i, std::size_t j) { return i == j ? h[i] : 0.4 * m[i * n + j]; }},
      {"kappa", BranchTransform::kKappa, 0.5,
       [&](std::size_t i, std::size_t j) {
         // Root paths of the transformed lengths, branch by branch.
         const double inner[] = {1.0, 1.0, std::sqrt(2.5), std::sqrt(2.5), std::sqrt(2.5)};
         const double tip[] = {1.0, std::sqrt(2.0), std::sqrt(0.5), std::sqrt(0.5), 0.0};
         return i == j ? inner[i] + tip[i] : (m[i * n + j] > 0.0 ? inner[i] : 0.0);
       }},
      {"delta", BranchTransform::kDelta, 2.0,
       [&](std::size_t i, std::size_t j) {
         return std::pow((i == j ? h[i] : m[i * n + j]) / t, 2.0);
       }},
      {"OU", BranchTransform::kOrnsteinUhlenbeck, 0.7,
       [&](std::size_t i, std::size_t j) {
         return std::exp(2.0 * 0.7 * ((i == j ? h[i] : m[i * n + j]) - t));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PhyloTree transformed = transformedTree(tree, c.transform, c.theta);
    EXPECT_EQ(tipNames(transformed), tipNames(tree));
    const std::vector<double> got = sharedPaths(transformed);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(got[i * n + j], c.expected(i, j), 1e-12) << i << ", " << j;
      }
    }
  }
}

TEST(BranchTransform, OrnsteinUhlenbeckCorrelationDecaysWithPathLength) {
  // exp(−α·d_ij) on any tree: A and E are 4.5 apart, A and B 3.
  const std::vector<double> m =
      sharedPaths(transformedTree(read(kTree), BranchTransform::kOrnsteinUhlenbeck, 0.3));
  const auto correlation = [&](std::size_t i, std::size_t j) {
    return m[i * 5 + j] / std::sqrt(m[i * 5 + i] * m[j * 5 + j]);
  };
  EXPECT_NEAR(correlation(0, 4), std::exp(-0.3 * 4.5), 1e-14);
  EXPECT_NEAR(correlation(0, 1), std::exp(-0.3 * 3.0), 1e-14);
  EXPECT_NEAR(correlation(2, 4), std::exp(-0.3 * 0.5), 1e-14);
}

TEST(BranchTransform, UnitParametersKeepTheTree) {
  const PhyloTree tree = read(kTree);
  for (BranchTransform transform : {BranchTransform::kLambda, BranchTransform::kKappa}) {
    EXPECT_EQ(sharedPaths(transformedTree(tree, transform, 1.0)), sharedPaths(tree));
  }
  const std::vector<double> delta = sharedPaths(transformedTree(tree, BranchTransform::kDelta, 1));
  const std::vector<double> m = sharedPaths(tree);
  for (std::size_t i = 0; i < m.size(); ++i) {
    EXPECT_NEAR(delta[i], m[i] / 3.0, 1e-15);
  }
}

TEST(BranchTransform, LargestLambdaIsWhereTheFirstTipBranchCloses) {
  // E (height 2.5) hangs from a node at 2.5: any λ > 1 shortens it below 0.
  EXPECT_DOUBLE_EQ(largestLambda(read(kTree)), 1.0);
  // A at 2 and B at 3 hang from a node at 1.
  EXPECT_DOUBLE_EQ(largestLambda(read("((A:1,B:2):1,C:0.5)root;")), 2.0);
  EXPECT_EQ(largestLambda(read("(A:1,B:2)root;")), std::numeric_limits<double>::infinity());
  const PhyloTree past = transformedTree(read(kTree), BranchTransform::kLambda, 1.5);
  EXPECT_EQ(rootDistances(past)[4], 3.75);  // E's branch at 0, not negative
}

}  // namespace
}  // namespace sylvara
