#include "phylogeny/tree_gls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "phylogeny/tree_messages.h"
#include "tests/meta/dense_reference.h"
#include "tree_class/tree_index.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

// Builds a tree from plain Newick (names, ":" lengths, no comments or quotes) without going
// through the program's reader, so the pass is tested on the container alone.
PhyloTree tinyNewick(const std::string& text) {
  PhyloTree tree;
  std::vector<PhyloTree::position> open;
  PhyloTree::position last;
  std::size_t i = 0;
  auto number = [&]() {
    std::size_t used = 0;
    double v = std::stod(text.substr(i), &used);
    i += used;
    return v;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '(') {
      TreeNode node;
      node.isInternal = true;
      node.name = "node";
      last =
          open.empty() ? tree.insert_before(tree.end(), node) : tree.add_child(open.back(), node);
      open.push_back(last);
      ++i;
    } else if (c == ')') {
      last = open.back();
      open.pop_back();
      ++i;
    } else if (c == ':') {
      ++i;
      last->branchLength = number();
    } else if (c == ',' || c == ';') {
      ++i;
    } else {
      std::size_t end = text.find_first_of(":,();", i);
      TreeNode node;
      node.name = text.substr(i, end - i);
      last = tree.add_child(open.back(), node);
      i = end;
    }
  }
  return tree;
}

struct TipPath {
  std::string name;
  std::vector<const TreeNode*> ancestors;  // root first, the tip last
  std::vector<double> distance;            // root distance of each of them
};

// Every tip with its root path, found by walking up from the tip: an oracle independent of
// the pass's post-order.
std::vector<TipPath> tipPaths(const PhyloTree& tree) {
  std::vector<TipPath> paths;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (it->isInternal) {
      continue;
    }
    std::vector<PhyloTree::const_position> up;
    for (PhyloTree::const_position n = it; !n.is_null(); n = tree.parent(n)) {
      up.push_back(n);
    }
    TipPath path;
    path.name = it->name;
    double d = 0.0;
    for (std::size_t j = up.size(); j-- > 0;) {
      if (j + 1 != up.size()) {
        d += up[j]->branchLength;
      }
      path.ancestors.push_back(&*up[j]);
      path.distance.push_back(d);
    }
    paths.push_back(path);
  }
  return paths;
}

// C(i, j) = root distance of the deepest common ancestor, plus the extension on the diagonal.
std::vector<double> denseCovariance(const PhyloTree& tree, const std::vector<double>& extension) {
  std::vector<TipPath> paths = tipPaths(tree);
  std::size_t k = paths.size();
  std::vector<double> c(k * k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      std::size_t d = 0;
      while (d + 1 < paths[i].ancestors.size() && d + 1 < paths[j].ancestors.size() &&
             paths[i].ancestors[d + 1] == paths[j].ancestors[d + 1]) {
        ++d;
      }
      c[i * k + j] = paths[i].distance[d] + (i == j ? extension[i] : 0.0);
    }
  }
  return c;
}

using testing_support::DenseReference;

// Z′C⁻¹Z and ln |det C| by the shared elimination, for columns stored by row (k × p).
DenseReference denseCrossProducts(std::vector<double> c, const std::vector<double>& z,
                                  int columns) {
  const std::size_t p = static_cast<std::size_t>(columns);
  const std::size_t k = z.size() / (p == 0 ? 1 : p);
  std::vector<double> byColumn(z.size());
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      byColumn[j * k + i] = z[i * p + j];
    }
  }
  return testing_support::denseReference(std::move(c), byColumn, p);
}

// Whether the leading n × n block of the k × k matrix c has a Cholesky factor whose pivots all
// stay above 1e-9 of their diagonal entries (a zero row fails too).
bool leadingBlockIsRegular(std::vector<double> c, std::size_t k, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    double pivot = c[j * k + j];
    for (std::size_t q = 0; q < j; ++q) {
      pivot -= c[j * k + q] * c[j * k + q];
    }
    if (!(pivot > 1e-9 * c[j * k + j])) {
      return false;
    }
    double root = std::sqrt(pivot);
    c[j * k + j] = root;
    for (std::size_t r = j + 1; r < n; ++r) {
      double v = c[r * k + j];
      for (std::size_t q = 0; q < j; ++q) {
        v -= c[r * k + q] * c[j * k + q];
      }
      c[r * k + j] = v / root;
    }
  }
  return true;
}

// The pass reads the seam's column-major layout; the dense reference here reads rows.
std::vector<double> columnMajor(const std::vector<double>& rows, int columns) {
  const std::size_t p = static_cast<std::size_t>(columns);
  const std::size_t k = p == 0 ? 0 : rows.size() / p;
  std::vector<double> out(rows.size());
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t c = 0; c < p; ++c) {
      out[c * k + i] = rows[i * p + c];
    }
  }
  return out;
}

void expectClose(double expected, double actual, double relative) {
  EXPECT_NEAR(expected, actual, relative * std::max(1.0, std::fabs(expected)));
}

void expectMatchesDense(const PhyloTree& tree, const std::vector<double>& extension,
                        const std::vector<double>& z, int columns, double relative) {
  DenseReference dense = denseCrossProducts(denseCovariance(tree, extension), z, columns);
  TreeCrossProducts pass = treeCrossProducts(tree, extension, columnMajor(z, columns), columns);
  ASSERT_EQ(pass.columns, columns);
  ASSERT_EQ(pass.product.size(), dense.product.size());
  for (std::size_t i = 0; i < dense.product.size(); ++i) {
    SCOPED_TRACE(i);
    expectClose(dense.product[i], pass.product[i], relative);
  }
  expectClose(dense.logDeterminant, pass.logDeterminant, relative);
}

TEST(TreeCrossProducts, MatchesHandComputedThreeTipTree) {
  // C = [[2,1,0],[1,2,0],[0,0,2]]: the 2×2 block inverts to [[2,−1],[−1,2]]/3, det C = 3·2.
  PhyloTree tree = tinyNewick("((a:1,b:1):1,c:2);");
  std::vector<double> z = {1, 2, 3, 1, 1, 1};  // columns y and 1
  TreeCrossProducts r = treeCrossProducts(tree, {0, 0, 0}, z, 2);
  const double yy = (2.0 * 1 - 2.0 * 1 * 2 + 2.0 * 4) / 3 + 9.0 / 2;        // 6.5
  const double y1 = (2.0 * 1 - 1.0 * 2 - 1.0 * 1 + 2.0 * 2) / 3 + 3.0 / 2;  // 2.5
  const double oneOne = (2.0 - 1 - 1 + 2) / 3 + 1.0 / 2;                    // 7/6
  EXPECT_NEAR(r.product[0], yy, 1e-14);
  EXPECT_NEAR(r.product[1], y1, 1e-14);
  EXPECT_NEAR(r.product[2], y1, 1e-14);
  EXPECT_NEAR(r.product[3], oneOne, 1e-14);
  EXPECT_NEAR(r.logDeterminant, std::log(6.0), 1e-14);
}

TEST(TreeCrossProducts, ExtensionLengthensTipBranches) {
  // Extensions (0.5, 0, 1): C = [[2.5,1,0],[1,2,0],[0,0,3]], det = (5 − 1)·3 = 12, and
  // 1′C⁻¹1 = (2 − 1 − 1 + 2.5)/4 + 1/3.
  PhyloTree tree = tinyNewick("((a:1,b:1):1,c:2);");
  TreeCrossProducts r = treeCrossProducts(tree, {0.5, 0.0, 1.0}, {1, 1, 1}, 1);
  EXPECT_NEAR(r.product[0], 2.5 / 4 + 1.0 / 3, 1e-14);
  EXPECT_NEAR(r.logDeterminant, std::log(12.0), 1e-14);
}

TEST(TreeCrossProducts, ZeroLengthTipBesideALongerSisterIsNoObstacle) {
  // a sits on its parent node: C = [[1,1,0],[1,2,0],[0,0,2]] is positive definite, det 2, and
  // the block inverts to [[2,−1],[−1,1]], so y′C⁻¹y = (2 − 4 + 4) + 9/2 for y = (1, 2, 3).
  PhyloTree tree = tinyNewick("((a:0,b:1):1,c:2);");
  TreeCrossProducts r = treeCrossProducts(tree, {0, 0, 0}, {1, 2, 3}, 1);
  EXPECT_NEAR(r.product[0], 6.5, 1e-14);
  EXPECT_NEAR(r.logDeterminant, std::log(2.0), 1e-14);
}

TEST(TreeCrossProducts, ShortTipsUnderALongBranchKeepTheirPrecision) {
  // Sisters a, b on tips of length ε under a branch of length T; c on T. The 2×2 block
  // [[T+ε, T], [T, T+ε]] inverts to [[T+ε, −T], [−T, T+ε]] / (ε(2T + ε)), so for the columns
  // y = (1, 2, 0) and 1: y′C⁻¹y = (T + 5ε)/(ε(2T + ε)), 1′C⁻¹1 = 2/(2T + ε) + 1/T and
  // 1′C⁻¹y = 3/(2T + ε).
  const double t = 1000.0;
  const double e = 1e-6;
  PhyloTree tree = tinyNewick("((a:0.000001,b:0.000001):1000,c:1000);");
  TreeCrossProducts r = treeCrossProducts(tree, {0, 0, 0}, {1, 2, 0, 1, 1, 1}, 2);
  EXPECT_NEAR(r.product[0], (t + 5 * e) / (e * (2 * t + e)), 1e-13 * r.product[0]);
  EXPECT_NEAR(r.product[1], 3 / (2 * t + e), 1e-13 * r.product[1]);
  EXPECT_NEAR(r.product[3], 2 / (2 * t + e) + 1 / t, 1e-13 * r.product[3]);
  EXPECT_NEAR(r.logDeterminant, std::log(e * (2 * t + e) * t), 1e-13);
}

TEST(TreeCrossProducts, HugeExtensionsStayInRange) {
  // Regression: merging two tips multiplied their variances, which overflowed once both passed
  // 1e154 (section B's V + τ²I with a τ² near 1e299, from an effect of 1e150), and the NaN
  // that followed stopped the run. Extensions E = 2^1000 on ((a:1,b:1):1,c:2): with C = E·I + M,
  // 1′C⁻¹1 = 2/(E + 3) + 1/(E + 2) and det C = ((E + 2)² − 1)(E + 2), to double precision.
  const double e = std::ldexp(1.0, 1000);
  TreeCrossProducts r =
      treeCrossProducts(tinyNewick("((a:1,b:1):1,c:2);"), {e, e, e}, {1, 1, 1}, 1);
  EXPECT_NEAR(r.product[0], 3.0 / e, 1e-14 * 3.0 / e);
  EXPECT_NEAR(r.logDeterminant, 3.0 * std::log(e), 1e-14 * 3.0 * std::log(e));
}

TEST(TreeCrossProducts, SingleChildNodeAddsItsBranch) {
  // C = [[2,0],[0,2]] for ((a:1):1,b:2); and [[3,1],[1,2]] for (((a:1):1,b:1):1); .
  TreeCrossProducts r = treeCrossProducts(tinyNewick("((a:1):1,b:2);"), {0, 0}, {1, 1}, 1);
  EXPECT_NEAR(r.product[0], 1.0, 1e-14);
  EXPECT_NEAR(r.logDeterminant, std::log(4.0), 1e-14);
  r = treeCrossProducts(tinyNewick("(((a:1):1,b:1):1);"), {0, 0}, {1, 1}, 1);
  EXPECT_NEAR(r.product[0], (2.0 - 1 - 1 + 3) / 5, 1e-14);
  EXPECT_NEAR(r.logDeterminant, std::log(5.0), 1e-14);
}

TEST(TreeCrossProducts, TakesBranchLengthsAsStored) {
  // C = diag(0.1234567, 1): 1′C⁻¹1 = 1/0.1234567 + 1; rounding is the caller's choice.
  TreeCrossProducts r = treeCrossProducts(tinyNewick("(a:0.1234567,b:1);"), {0, 0}, {1, 1}, 1);
  EXPECT_NEAR(r.product[0], 1.0 / 0.1234567 + 1.0, 1e-12);
  EXPECT_NEAR(r.logDeterminant, std::log(0.1234567), 1e-14);
}

TEST(TreeCrossProducts, ReportsTheTipsThatMakeCSingular) {
  struct Case {
    const char* tree;
    std::vector<double> extension;
    int tip;
    int otherTip;
    const char* message;
  };
  const Case kCases[] = {
      {"((a:0,b:0):1,c:2);", {0, 0, 0}, 1, 0, "tip \"b\" lies at zero distance from tip \"a\""},
      {"((a:1,(b:0,c:0):0):1,d:2);", {0, 0, 0, 0}, 2, 1, "tip \"c\" lies at zero distance"},
      {"((a:1,(b:0):0,c:0):1,d:2);", {0, 0, 0, 0}, 2, 1, "from tip \"b\""},
      // The walk meets c–d first, but a factorization in tip order breaks down at b.
      {"((a:0,(b:0,(c:0,d:0):1):0):1,e:1);", {0, 0, 0, 0, 0}, 1, 0, "tip \"b\" lies"},
      {"(a:0,b:1);", {0, 0}, 0, -1, "tip \"a\" lies at zero distance from the root"},
      {"((a:0):0,b:1);", {0, 0}, 0, -1, "tip \"a\" lies at zero distance from the root"},
      {"((a:1,b:0,c:0):0,d:1);",
       {0, 0, 0, 0},
       1,
       -1,
       "tip \"b\" lies at zero distance from the root"},
      {"((a:1,b:1,c:0):0,d:0);",
       {0, 0, 0, 0},
       2,
       -1,
       "tip \"c\" lies at zero distance from the root"},
  };
  // The solve and the indexed pass report the same fault as the cross-products.
  for (const int form : {0, 1, 2}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.tree << " form " << form);
      std::vector<double> z(c.extension.size(), 1.0);
      const PhyloTree tree = tinyNewick(c.tree);
      try {
        if (form == 1) {
          treeSolve(tree, c.extension, z, 1);
        } else if (form == 2) {
          treeCrossProducts(tree, TreeIndex(tree), c.extension, z, 1);
        } else {
          treeCrossProducts(tree, c.extension, z, 1);
        }
        ADD_FAILURE() << "no error";
      } catch (const SingularTreeCovariance& e) {
        EXPECT_EQ(e.tip(), c.tip);
        EXPECT_EQ(e.otherTip(), c.otherTip);
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
    }
  }
}

TEST(TreeCrossProducts, ExtensionOnAZeroLengthTipRemovesTheSingularity) {
  // Sister tips on zero-length branches, one of them lengthened by τ²-like extra variance;
  // likewise a tip on the root with an extension.
  expectMatchesDense(tinyNewick("((a:0,b:0):1,c:2);"), {0.25, 0, 0}, {1, 1, 2, 1, 4, 1}, 2, 1e-12);
  expectMatchesDense(tinyNewick("(a:0,b:1);"), {0.5, 0}, {3, 1, 2, 1}, 2, 1e-12);
}

TEST(TreeCrossProducts, RefusesNegativeOrNonFiniteLengths) {
  struct Case {
    const char* tree;
    std::vector<double> extension;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case kCases[] = {
      {"((a:1,b:-0.5):1,c:2);", {0, 0, 0}, "the branch above \"b\" has a negative"},
      {"((a:1,b:1):-1,c:2);", {0, 0, 0}, "the branch above \"node\" has a negative"},
      {"((a:1,b:1):1,c:2);", {0, -0.1, 0}, "tip \"b\" has a negative or infinite added"},
      {"((a:1,b:1):1,c:2);", {0, 0, inf}, "tip \"c\" has a negative or infinite added"},
      {"((a:1,b:1):1,c:2);", {nan, 0, 0}, "tip \"a\" has a negative or infinite added"},
  };
  for (const bool solve : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.tree << (solve ? " solve" : ""));
      try {
        if (solve) {
          treeSolve(tinyNewick(c.tree), c.extension, {1, 1, 1}, 1);
        } else {
          treeCrossProducts(tinyNewick(c.tree), c.extension, {1, 1, 1}, 1);
        }
        ADD_FAILURE() << "no error";
      } catch (const NumericalError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
    }
  }
}

TEST(TreeCrossProducts, EmptyTreeHasEmptyProducts) {
  TreeCrossProducts r = treeCrossProducts(PhyloTree(), {}, {}, 2);
  EXPECT_EQ(r.product, std::vector<double>(4, 0.0));
  EXPECT_EQ(r.logDeterminant, 0.0);
}

// A random tree: polytomies, single-child nodes, childless internal nodes, zero-length tips
// and internal branches.
PhyloTree randomTree(std::mt19937& rng, int tips) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto length = [&]() {
    double u = unit(rng);
    if (u < 0.1) {
      return 0.0;
    }
    // Some lengths carry more digits than the 6 that count.
    return u < 0.2 ? u : std::round(u * 1e4) / 1e3;
  };
  PhyloTree tree;
  TreeNode root;
  root.isInternal = true;
  root.name = "node";
  std::vector<PhyloTree::position> internal = {tree.insert_before(tree.end(), root)};
  int made = 0;
  while (made < tips) {
    PhyloTree::position parent = internal[rng() % internal.size()];
    TreeNode node;
    node.branchLength = length();
    if (unit(rng) < 0.35) {
      node.isInternal = true;
      node.name = "node";
      internal.push_back(tree.add_child(parent, node));
    } else {
      node.name = "t" + std::to_string(made++);
      tree.add_child(parent, node);
    }
  }
  return tree;
}

TEST(TreeCrossProducts, MatchesDenseSolveOnRandomTrees) {
  std::mt19937 rng(20240611);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    int tips = 1 + static_cast<int>(rng() % 40);
    PhyloTree tree = randomTree(rng, tips);
    std::vector<double> extension(static_cast<std::size_t>(tips));
    for (double& e : extension) {
      e = (trial % 3 == 0 || rng() % 2 == 0) ? 0.0 : 0.01 * (1 + rng() % 100);
    }
    int columns = 1 + trial % 5;
    std::vector<double> z(static_cast<std::size_t>(tips * columns));
    for (double& v : z) {
      v = normal(rng);
    }
    // A column of ones as the engine will use, when there is more than one column.
    if (columns > 1) {
      for (int i = 0; i < tips; ++i) {
        z[static_cast<std::size_t>(i * columns + 1)] = 1.0;
      }
    }
    bool singular = false;
    try {
      treeCrossProducts(tree, extension, columnMajor(z, columns), columns);
    } catch (const SingularTreeCovariance& e) {
      singular = true;
      // The named tips really have equal rows of C (or a zero row), and the tips before the
      // one reported have a regular covariance.
      std::vector<double> c = denseCovariance(tree, extension);
      std::size_t k = static_cast<std::size_t>(tips);
      std::size_t a = static_cast<std::size_t>(e.tip());
      EXPECT_LT(e.otherTip(), e.tip());
      for (std::size_t j = 0; j < k; ++j) {
        double other = e.otherTip() < 0 ? 0.0 : c[static_cast<std::size_t>(e.otherTip()) * k + j];
        EXPECT_EQ(c[a * k + j], other) << e.what();
      }
      EXPECT_TRUE(leadingBlockIsRegular(c, k, a)) << e.what();
      EXPECT_FALSE(leadingBlockIsRegular(c, k, a + 1)) << e.what();
    }
    if (!singular) {
      expectMatchesDense(tree, extension, z, columns, 1e-9);
    }
  }
}

// A caterpillar of the given number of tips, the deep part as first or as last child.
PhyloTree caterpillar(int tips, bool deepFirst) {
  PhyloTree tree;
  TreeNode internal;
  internal.isInternal = true;
  internal.name = "node";
  PhyloTree::position at = tree.insert_before(tree.end(), internal);
  internal.branchLength = 1.0;
  for (int i = 0; i + 1 < tips; ++i) {
    TreeNode tip;
    tip.name = "t" + std::to_string(i);
    tip.branchLength = static_cast<double>(tips - i);
    if (i + 2 == tips) {
      tree.add_child(at, tip);
      tip.name = "t" + std::to_string(i + 1);
      tree.add_child(at, tip);
    } else if (deepFirst) {
      PhyloTree::position next = tree.add_child(at, internal);
      tree.add_child(at, tip);
      at = next;
    } else {
      tree.add_child(at, tip);
      at = tree.add_child(at, internal);
    }
  }
  return tree;
}

TEST(TreeCrossProducts, CaterpillarsMatchDenseAndDeepOnesDoNotOverflowTheStack) {
  for (bool deepFirst : {true, false}) {
    SCOPED_TRACE(deepFirst);
    std::vector<double> z;
    for (int i = 0; i < 60; ++i) {
      z.push_back(std::sin(i));
      z.push_back(1.0);
    }
    expectMatchesDense(caterpillar(60, deepFirst), std::vector<double>(60, 0.0), z, 2, 1e-9);

    const int k = 100000;
    PhyloTree tree = caterpillar(k, deepFirst);
    std::vector<double> ones(k, 1.0);
    TreeCrossProducts r = treeCrossProducts(tree, std::vector<double>(k, 0.0), ones, 1);
    EXPECT_TRUE(std::isfinite(r.logDeterminant));
    EXPECT_GT(r.product[0], 0.0);
  }
}

// The largest |C·x − b| over the rows, relative to the size of the terms that make it up (the
// backward error of x as a solution of Cx = b).
double residual(const std::vector<double>& c, const std::vector<double>& x,
                const std::vector<double>& b, std::size_t k, std::size_t p) {
  double worst = 0.0;
  for (std::size_t col = 0; col < p; ++col) {
    for (std::size_t i = 0; i < k; ++i) {
      double sum = 0.0;
      double size = std::fabs(b[col * k + i]);
      for (std::size_t j = 0; j < k; ++j) {
        sum += c[i * k + j] * x[col * k + j];
        size += std::fabs(c[i * k + j] * x[col * k + j]);
      }
      worst = std::max(worst, std::fabs(sum - b[col * k + i]) / std::max(size, 1e-300));
    }
  }
  return worst;
}

// A random tree (randomTree's polytomies, single-child and childless internal nodes, zero
// lengths) with zero extensions on some tips and p random columns, read through a scale and a
// row map on odd trials.
struct RandomCase {
  PhyloTree tree;
  std::size_t k = 0;
  std::vector<double> extension;
  std::vector<double> z;
  std::vector<double> scale;
  std::vector<std::size_t> row;
  bool mapped = false;

  TipRows rows() const {
    TipRows r;
    if (mapped) {
      r.scale = &scale;
      r.row = &row;
    }
    return r;
  }
};

RandomCase randomCase(std::mt19937& rng, int trial, std::size_t p) {
  std::normal_distribution<double> normal(0.0, 1.0);
  RandomCase c;
  const int tips = 1 + static_cast<int>(rng() % 40);
  c.tree = randomTree(rng, tips);
  c.k = static_cast<std::size_t>(tips);
  c.extension.resize(c.k);
  for (double& e : c.extension) {
    e = (trial % 3 == 0 || rng() % 2 == 0) ? 0.0 : 0.01 * (1 + rng() % 100);
  }
  c.z.resize(c.k * p);
  for (double& x : c.z) {
    x = normal(rng);
  }
  c.scale.resize(c.k);
  c.row.resize(c.k);
  for (std::size_t t = 0; t < c.k; ++t) {
    c.scale[t] = 0.5 + std::fabs(normal(rng));
    c.row[t] = t;
  }
  std::shuffle(c.row.begin(), c.row.end(), rng);
  c.mapped = trial % 2 == 1;
  return c;
}

TEST(TreeSolve, InvertsTheCovarianceOnRandomTrees) {
  // Random trees with polytomies, single-child and childless internal nodes, zero-length tips
  // and internal branches, zero extensions on some tips; z read through a scale and a row map.
  // A singular C gives the error the cross-products give.
  std::mt19937 rng(77);
  std::normal_distribution<double> normal(0.0, 1.0);
  int solved = 0;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t p = 1 + static_cast<std::size_t>(trial % 3);
    const RandomCase draw = randomCase(rng, trial, p);
    const PhyloTree& tree = draw.tree;
    const std::size_t k = draw.k;
    const std::vector<double>& extension = draw.extension;
    const std::vector<double>& z = draw.z;
    const std::vector<double>& scale = draw.scale;
    const std::vector<std::size_t>& row = draw.row;
    const TipRows rows = draw.rows();
    std::vector<double> b(k * p);
    for (std::size_t c = 0; c < p; ++c) {
      for (std::size_t t = 0; t < k; ++t) {
        b[c * k + t] = rows.scale != nullptr ? scale[t] * z[c * k + row[t]] : z[c * k + t];
      }
    }
    std::vector<double> x;
    try {
      treeCrossProducts(tree, extension, {}, 0);
    } catch (const SingularTreeCovariance& expected) {
      try {
        treeSolve(tree, extension, z, static_cast<int>(p), rows);
        ADD_FAILURE() << "no error";
      } catch (const SingularTreeCovariance& e) {
        EXPECT_EQ(e.tip(), expected.tip());
        EXPECT_EQ(e.otherTip(), expected.otherTip());
        EXPECT_STREQ(e.what(), expected.what());
      }
      continue;
    }
    x = treeSolve(tree, extension, z, static_cast<int>(p), rows);
    ASSERT_EQ(x.size(), k * p);
    EXPECT_LT(residual(denseCovariance(tree, extension), x, b, k, p), 1e-12);
    ++solved;
  }
  EXPECT_GT(solved, 150);
}

TEST(TreeCrossProducts, IndexedPassEqualsTheWalkOnRandomTrees) {
  // The same trees as the solve's test: the pass over an index gives the walk's figures to
  // rounding, and its errors.
  std::mt19937 rng(91);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t p = static_cast<std::size_t>(trial % 4);
    const RandomCase draw = randomCase(rng, trial, p);
    const PhyloTree& tree = draw.tree;
    const std::vector<double>& extension = draw.extension;
    const std::vector<double>& z = draw.z;
    const TipRows rows = draw.rows();
    const TreeIndex index(tree);
    const int columns = static_cast<int>(p);
    TreeCrossProducts walk;
    try {
      walk = treeCrossProducts(tree, extension, z, columns, {}, rows);
    } catch (const SingularTreeCovariance& expected) {
      try {
        treeCrossProducts(tree, index, extension, z, columns, rows);
        ADD_FAILURE() << "no error";
      } catch (const SingularTreeCovariance& e) {
        EXPECT_EQ(e.tip(), expected.tip());
        EXPECT_STREQ(e.what(), expected.what());
      }
      continue;
    }
    const TreeCrossProducts indexed = treeCrossProducts(tree, index, extension, z, columns, rows);
    EXPECT_NEAR(indexed.logDeterminant, walk.logDeterminant,
                1e-12 * (1.0 + std::fabs(walk.logDeterminant)));
    ASSERT_EQ(indexed.product.size(), walk.product.size());
    for (std::size_t e = 0; e < walk.product.size(); ++e) {
      EXPECT_NEAR(indexed.product[e], walk.product[e], 1e-11 * (1.0 + std::fabs(walk.product[e])));
    }
  }
}

TEST(TreeSolve, KeepsPrecisionWhenOneChildDominates) {
  // A polytomy whose first child is nearly exact beside long sisters, sisters on tiny tips
  // under a long branch, and a tip sitting on its parent node: the outside message of each
  // child leaves out its own share without subtracting it from the total. Where C's condition
  // number is near 1e9, z_i − E[z_i | z_−i] cancels in the column of ones and the backward
  // error grows with it (the forward error stays that of a dense factorization, κ·1e-16).
  struct Case {
    const char* tree;
    std::vector<double> extension;
    double tolerance;
  };
  const Case kCases[] = {
      {"((a:0.00000001,b:1,c:2):1,d:1);", {0, 0, 0, 0}, 1e-12},
      {"((a:0.000001,b:0.000001):1000,c:1000);", {0, 0, 0}, 1e-7},
      {"((a:0,b:1,(c:1,d:0):1):1,e:2);", {0, 0, 0, 0, 0}, 1e-12},
      {"((a:0,b:0):1,c:2);", {1e-9, 0, 0}, 1e-7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tree);
    const PhyloTree tree = tinyNewick(c.tree);
    const std::size_t k = c.extension.size();
    std::vector<double> z(2 * k, 1.0);
    for (std::size_t i = 0; i < k; ++i) {
      z[i] = std::sin(static_cast<double>(i) + 1.0);
    }
    const std::vector<double> x = treeSolve(tree, c.extension, z, 2);
    EXPECT_LT(residual(denseCovariance(tree, c.extension), x, z, k, 2), c.tolerance);
  }
}

TEST(TreeSolve, AgreesWithTheCrossProductsOnDeepCaterpillars) {
  // z′(C⁻¹z) from the solve equals the pass's z′C⁻¹z on 10^5 tips, either side deep, and on a
  // tree whose root is its only tip.
  for (bool deepFirst : {true, false}) {
    SCOPED_TRACE(deepFirst);
    const int k = 100000;
    const PhyloTree tree = caterpillar(k, deepFirst);
    std::vector<double> z(k);
    for (int i = 0; i < k; ++i) {
      z[static_cast<std::size_t>(i)] = std::sin(i) + 0.5;
    }
    const std::vector<double> extension(k, 0.25);
    const std::vector<double> x = treeSolve(tree, extension, z, 1);
    double form = 0.0;
    for (int i = 0; i < k; ++i) {
      form += z[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
    }
    const double expected = treeCrossProducts(tree, extension, z, 1).product[0];
    EXPECT_NEAR(form, expected, 1e-9 * expected);
  }
  PhyloTree single;
  TreeNode tip;
  tip.name = "a";
  single.insert_before(single.end(), tip);
  EXPECT_EQ(treeSolve(single, {0.5}, {2.0, 3.0}, 2), (std::vector<double>{4.0, 6.0}));
  EXPECT_THROW(treeSolve(single, {0.0}, {1.0}, 1), SingularTreeCovariance);
  EXPECT_TRUE(treeSolve(PhyloTree(), {}, {}, 3).empty());
}

// The group columns as dense indicator columns (row-major, after the p columns of z).
std::vector<double> withIndicators(const std::vector<double>& z, std::size_t p,
                                   const std::vector<std::size_t>& groupOf, std::size_t m,
                                   const std::vector<double>& value) {
  const std::size_t k = groupOf.size();
  std::vector<double> all(k * (p + m), 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t c = 0; c < p; ++c) {
      all[i * (p + m) + c] = z[i * p + c];
    }
    all[i * (p + m) + p + groupOf[i]] = value.empty() ? 1.0 : value[i];
  }
  return all;
}

// The pass reads tip t's entries as scale[t]·z[c·k + row[t]]: the same figures, bit for bit,
// as the columns built that way beforehand.
TEST(TreeCrossProducts, ReadsScaledAndReorderedRowsInPlace) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const int tips = 2 + static_cast<int>(rng() % 30);
    const PhyloTree tree = randomTree(rng, tips);
    const std::size_t k = static_cast<std::size_t>(tips);
    const std::size_t p = 1 + static_cast<std::size_t>(trial % 3);
    std::vector<double> z(k * p);
    for (double& x : z) {
      x = normal(rng);
    }
    std::vector<double> scale(k);
    std::vector<std::size_t> row(k);
    for (std::size_t t = 0; t < k; ++t) {
      scale[t] = 0.5 + std::fabs(normal(rng));
      row[t] = t;
    }
    std::shuffle(row.begin(), row.end(), rng);
    std::vector<double> built(k * p);
    for (std::size_t c = 0; c < p; ++c) {
      for (std::size_t t = 0; t < k; ++t) {
        built[c * k + t] = scale[t] * z[c * k + row[t]];
      }
    }
    const std::vector<double> extension(k, 0.1);
    TipRows rows;
    rows.scale = &scale;
    rows.row = &row;
    const TreeCrossProducts inPlace =
        treeCrossProducts(tree, extension, z, static_cast<int>(p), {}, rows);
    const TreeCrossProducts copied = treeCrossProducts(tree, extension, built, static_cast<int>(p));
    EXPECT_EQ(inPlace.product, copied.product);
    EXPECT_EQ(inPlace.logDeterminant, copied.logDeterminant);
  }
}

TEST(TreeCrossProducts, SparseGroupColumnsEqualDenseIndicators) {
  // The pass carries a group only where it has tips below; the dense columns' products and their
  // products with the groups are the ones the dense indicator columns give, in the same
  // arithmetic, and the groups' own block, summed over the whole walk at once, agrees to
  // rounding.
  std::mt19937 rng(31);
  std::normal_distribution<double> normal(0.0, 1.0);
  int compared = 0;
  for (int trial = 0; trial < 120; ++trial) {
    SCOPED_TRACE(trial);
    const int tips = 2 + static_cast<int>(rng() % 60);
    PhyloTree tree = randomTree(rng, tips);
    const std::size_t k = static_cast<std::size_t>(tips);
    const std::size_t p = 1 + static_cast<std::size_t>(trial % 3);
    const std::size_t m = 1 + static_cast<std::size_t>(rng() % std::min<std::size_t>(k, 12));
    std::vector<std::size_t> groupOf(k);
    for (std::size_t i = 0; i < k; ++i) {
      groupOf[i] = i < m ? i : rng() % m;  // every group on some tip
    }
    std::vector<double> z(k * p);
    for (double& x : z) {
      x = normal(rng);
    }
    std::vector<double> value;
    if (trial % 2 == 1) {
      for (std::size_t i = 0; i < k; ++i) {
        value.push_back(0.5 + std::fabs(normal(rng)));
      }
    }
    const std::vector<double> extension(k, trial % 4 == 0 ? 0.0 : 0.05);
    TipGroups groups;
    groups.groupOf = &groupOf;
    groups.count = m;
    groups.value = value.empty() ? nullptr : &value;
    TreeCrossProducts sparse;
    try {
      sparse = treeCrossProducts(tree, extension, columnMajor(z, static_cast<int>(p)),
                                 static_cast<int>(p), groups);
    } catch (const SingularTreeCovariance&) {
      EXPECT_THROW(treeCrossProducts(tree, extension, columnMajor(z, static_cast<int>(p)),
                                     static_cast<int>(p)),
                   SingularTreeCovariance);
      continue;
    }
    const std::size_t w = p + m;
    const TreeCrossProducts dense = treeCrossProducts(
        tree, extension, columnMajor(withIndicators(z, p, groupOf, m, value), static_cast<int>(w)),
        static_cast<int>(w));
    for (std::size_t a = 0; a < w; ++a) {
      for (std::size_t b = 0; b < w; ++b) {
        const double expected = dense.product[std::min(a, b) * w + std::max(a, b)];
        const double actual = a < p && b < p ? sparse.product[a * p + b]
                              : a < p        ? sparse.mixed[a * m + (b - p)]
                              : b < p        ? sparse.mixed[b * m + (a - p)]
                                             : sparse.groupProducts[(a - p) * m + (b - p)];
        if (a < p || b < p) {
          EXPECT_EQ(actual, expected) << a << "," << b;
        } else {
          EXPECT_NEAR(actual, expected, 1e-13 * std::max(1.0, std::fabs(expected)))
              << a << "," << b;
          EXPECT_EQ(actual, sparse.groupProducts[(b - p) * m + (a - p)]) << "symmetric";
        }
      }
    }
    EXPECT_EQ(sparse.logDeterminant, dense.logDeterminant);
    ++compared;
  }
  EXPECT_GT(compared, 60);
}

TEST(TreeCrossProducts, TipsWithSeveralGroupsEqualDenseColumns) {
  // Each tip carries up to three groups (a study's column and a block's columns), some none;
  // the products are those of the same columns written out densely, and one group per tip as a
  // list gives exactly what the single-group form gives.
  std::mt19937 rng(57);
  std::normal_distribution<double> normal(0.0, 1.0);
  int compared = 0;
  for (int trial = 0; trial < 80; ++trial) {
    SCOPED_TRACE(trial);
    const int tips = 2 + static_cast<int>(rng() % 50);
    PhyloTree tree = randomTree(rng, tips);
    const std::size_t k = static_cast<std::size_t>(tips);
    const std::size_t p = 1 + static_cast<std::size_t>(trial % 3);
    const std::size_t m = 1 + static_cast<std::size_t>(rng() % 8);
    const bool single = trial % 5 == 0;
    TipGroupLists lists;
    lists.start.push_back(0);
    std::vector<std::size_t> groupOf(k);
    std::vector<double> value(k);
    std::vector<bool> held(m, false);
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t chosen = i < m ? i : rng() % m;
      for (std::size_t g = 0; g < m; ++g) {
        const bool take = single ? g == chosen : rng() % 3 == 0 || i == g;
        if (take) {
          lists.group.push_back(g);
          lists.value.push_back(0.5 + normal(rng));
          held[g] = true;
          groupOf[i] = g;
          value[i] = lists.value.back();
          if (single) {
            break;
          }
        }
      }
      lists.start.push_back(lists.group.size());
    }
    if (std::find(held.begin(), held.end(), false) != held.end()) {
      continue;  // every group holds a tip
    }
    std::vector<double> z(k * p);
    for (double& x : z) {
      x = normal(rng);
    }
    // Dense columns [z | entries of the groups], row-major.
    const std::size_t w = p + m;
    std::vector<double> wide(k * w, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t c = 0; c < p; ++c) {
        wide[i * w + c] = z[i * p + c];
      }
      for (std::size_t e = lists.start[i]; e < lists.start[i + 1]; ++e) {
        wide[i * w + p + lists.group[e]] = lists.value[e];
      }
    }
    const std::vector<double> extension(k, 0.05);
    TipGroups groups;
    groups.count = m;
    groups.lists = &lists;
    const TreeCrossProducts sparse = treeCrossProducts(
        tree, extension, columnMajor(z, static_cast<int>(p)), static_cast<int>(p), groups);
    const TreeCrossProducts dense = treeCrossProducts(
        tree, extension, columnMajor(wide, static_cast<int>(w)), static_cast<int>(w));
    for (std::size_t a = 0; a < w; ++a) {
      for (std::size_t b = 0; b < w; ++b) {
        const double expected = dense.product[a * w + b];
        const double actual = a < p && b < p ? sparse.product[a * p + b]
                              : a < p        ? sparse.mixed[a * m + (b - p)]
                              : b < p        ? sparse.mixed[b * m + (a - p)]
                                             : sparse.groupProducts[(a - p) * m + (b - p)];
        EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << a << "," << b;
      }
    }
    EXPECT_NEAR(sparse.logDeterminant, dense.logDeterminant, 1e-12);
    // Without the group block the rest is the same pass's, exactly.
    TipGroups noBlock = groups;
    noBlock.block = false;
    const TreeCrossProducts mixedOnly = treeCrossProducts(
        tree, extension, columnMajor(z, static_cast<int>(p)), static_cast<int>(p), noBlock);
    EXPECT_EQ(mixedOnly.product, sparse.product);
    EXPECT_EQ(mixedOnly.mixed, sparse.mixed);
    EXPECT_EQ(mixedOnly.logDeterminant, sparse.logDeterminant);
    EXPECT_TRUE(mixedOnly.groupProducts.empty());
    if (single) {
      TipGroups one;
      one.groupOf = &groupOf;
      one.count = m;
      one.value = &value;
      const TreeCrossProducts bySingle = treeCrossProducts(
          tree, extension, columnMajor(z, static_cast<int>(p)), static_cast<int>(p), one);
      EXPECT_EQ(bySingle.product, sparse.product);
      EXPECT_EQ(bySingle.mixed, sparse.mixed);
      EXPECT_EQ(bySingle.groupProducts, sparse.groupProducts);
    }
    ++compared;
  }
  EXPECT_GT(compared, 30);
}

// The tangent pass gives treeCrossProducts' own group block and log-determinant, and their
// derivatives along four directions of the lengths (branches and tips' extensions, zero-length
// branches held) agree with central differences of the plain pass.
TEST(TreeGroupTangents, SumsAreThePassesAndTangentsTheirDerivatives) {
  std::mt19937 rng(91);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    const int tips = 2 + static_cast<int>(rng() % 40);
    PhyloTree tree = randomTree(rng, tips);
    const std::size_t k = static_cast<std::size_t>(tips);
    const std::size_t m = 1 + static_cast<std::size_t>(rng() % 6);
    TipGroupLists lists;
    lists.start.push_back(0);
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t g = 0; g < m; ++g) {
        if (i % m == g || rng() % 4 == 0) {
          lists.group.push_back(g);
          lists.value.push_back(0.5 + normal(rng));
        }
      }
      lists.start.push_back(lists.group.size());
    }
    if (k < m) {
      continue;  // every group holds a tip
    }
    TipGroups groups;
    groups.count = m;
    groups.lists = &lists;
    std::vector<double> extension(k);
    for (double& e : extension) {
      e = 0.02 + unit(rng);
    }
    constexpr std::size_t kD = kTangentDirections;
    std::vector<double> tangents;
    for (const auto& step : postorder(std::as_const(tree))) {
      const bool held = step.node().isInternal && step.node().branchLength == 0.0;
      for (std::size_t d = 0; d < kD; ++d) {
        tangents.push_back(held ? 0.0 : unit(rng) - 0.3);
      }
    }
    // Weights not symmetric, rows taken differently in the value and the tangents, so that
    // every entry of G and each of its rows and columns counts apart.
    std::vector<double> w(m * m);
    std::vector<double> valueRow(m);
    std::vector<double> tangentRow(m);
    for (double& x : w) {
      x = normal(rng);
    }
    for (std::size_t a = 0; a < m; ++a) {
      valueRow[a] = rng() % 3 == 0 ? 0.0 : normal(rng);
      tangentRow[a] = 0.5 + unit(rng);
    }
    GroupWeights weights;
    weights.matrix = &w;
    weights.valueRow = &valueRow;
    weights.tangentRow = &tangentRow;
    const auto weighted = [&](const std::vector<double>& g, const std::vector<double>& row) {
      double sum = 0.0;
      for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t b = 0; b < m; ++b) {
          sum += row[a] * w[a * m + b] * g[a * m + b];
        }
      }
      return sum;
    };
    const TreeGroupTangents t = treeGroupTangents(tree, extension, tangents, groups, weights);
    const TreeCrossProducts plain = treeCrossProducts(tree, extension, {}, 0, groups);
    const double value = weighted(plain.groupProducts, valueRow);
    double scale = 0.0;
    for (std::size_t e = 0; e < m * m; ++e) {
      scale += std::fabs(w[e] * plain.groupProducts[e]);
    }
    EXPECT_NEAR(t.groupSum, value, 1e-13 * scale);
    EXPECT_EQ(t.logDeterminant, plain.logDeterminant);
    // The pass at lengths moved by h along direction d.
    const auto moved = [&](std::size_t d, double h) {
      PhyloTree shifted = tree;
      std::vector<double> ext = extension;
      std::size_t node = 0;
      std::size_t tip = 0;
      for (const auto& step : postorder(shifted)) {
        const double change = h * tangents[node * kD + d];
        if (!step.node().isInternal) {
          ext[tip++] += change;
        } else if (step.depth() > 0) {
          step.node().branchLength += change;
        }
        ++node;
      }
      return treeCrossProducts(shifted, ext, {}, 0, groups);
    };
    for (std::size_t d = 0; d < kD; ++d) {
      const double h = 1e-5;
      const TreeCrossProducts up = moved(d, h);
      const TreeCrossProducts down = moved(d, -h);
      const double logDet = (up.logDeterminant - down.logDeterminant) / (2.0 * h);
      EXPECT_NEAR(t.logDeterminantTangents[d], logDet, 1e-6 * std::fabs(logDet) + 1e-6);
      const double g =
          (weighted(up.groupProducts, tangentRow) - weighted(down.groupProducts, tangentRow)) /
          (2.0 * h);
      EXPECT_NEAR(t.groupSumTangents[d], g, 1e-6 * std::fabs(g) + 1e-6) << d;
    }
  }
}

TEST(SuitsTreePass, NeedsNearlyEqualPositiveRootDistancesAndNonNegativeBranches) {
  struct Case {
    const char* tree;
    bool suits;
  };
  const Case kCases[] = {
      {"((a:1,b:1):1,c:2);", true},
      {"((a:1,b:1,c:1):1,(d:1):1);", true},
      // spread (1.00002 − 1)/(2.00002): just inside 1e-5, and 1.000021 just outside.
      {"((a:0.5,b:0.50002):0.5,c:1);", true},
      {"((a:0.5,b:0.500021):0.5,c:1);", false},
      // Rounding to 6 digits brings 1.0000001 back to 1.
      {"(a:1.0000001,b:1);", true},
      {"((a:1,b:1):1,c:2.1);", false},
      {"((a:1.5,b:-0.5):1,c:2);", false},
      {"(a:0,b:0);", false},
      {"((a:1,b:1):1,():1,c:2);", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tree);
    EXPECT_EQ(suitsTreePass(tinyNewick(c.tree)), c.suits);
  }
  EXPECT_FALSE(suitsTreePass(PhyloTree()));
}

}  // namespace
}  // namespace sylvara
