// Time and peak memory of the tree pass alone, for one tree size per run:
//   linear_pass K [caterpillar]
// builds a random binary tree of K tips (a Yule process: a random tip splits in two) or a
// caterpillar, with columns [y | 1 | three group indicators], and times treeCrossProducts on
// them as dense columns and with the indicators carried as groups (as section B asks for them).
// Peak memory is the process's maximum resident set, so run each size in a process of its own
// (bench/linear_pass.sh does).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "phylogeny/tree_gls.h"

namespace {

using sylvara::PhyloTree;
using sylvara::TreeNode;

TreeNode tipRecord(int index, double length) {
  TreeNode tip;
  tip.name = "t" + std::to_string(index);
  tip.branchLength = length;
  return tip;
}

PhyloTree yuleTree(int tips, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> length(0.01, 1.0);
  PhyloTree tree;
  TreeNode root;
  root.isInternal = true;
  root.name = "node";
  PhyloTree::position top = tree.insert_before(tree.end(), root);
  std::vector<PhyloTree::position> leaves = {tree.add_child(top, tipRecord(0, length(rng))),
                                             tree.add_child(top, tipRecord(1, length(rng)))};
  for (int made = 2; made < tips; ++made) {
    std::size_t pick = rng() % leaves.size();
    PhyloTree::position leaf = leaves[pick];
    std::string name = leaf->name;
    leaf->isInternal = true;
    leaf->name = "node";
    leaves[pick] = tree.add_child(leaf, tipRecord(0, length(rng)));
    leaves[pick]->name = name;
    leaves.push_back(tree.add_child(leaf, tipRecord(made, length(rng))));
  }
  return tree;
}

PhyloTree caterpillar(int tips) {
  PhyloTree tree;
  TreeNode internal;
  internal.isInternal = true;
  internal.name = "node";
  PhyloTree::position at = tree.insert_before(tree.end(), internal);
  internal.branchLength = 0.5;
  for (int i = 0; i + 2 < tips; ++i) {
    tree.add_child(at, tipRecord(i, 1.0 + 0.5 * (tips - 2 - i)));
    at = tree.add_child(at, internal);
  }
  tree.add_child(at, tipRecord(tips - 2, 1.0));
  tree.add_child(at, tipRecord(tips - 1, 1.0));
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: linear_pass K [caterpillar]\n");
    return 1;
  }
  const int k = std::atoi(argv[1]);
  const bool isCaterpillar = argc > 2 && std::strcmp(argv[2], "caterpillar") == 0;
  if (k < 2) {
    std::fprintf(stderr, "linear_pass: K must be at least 2\n");
    return 1;
  }
  std::mt19937_64 rng(12345);
  auto start = bench::Clock::now();
  PhyloTree tree = isCaterpillar ? caterpillar(k) : yuleTree(k, rng);
  const double buildSeconds = bench::secondsSince(start);

  const int columns = 5;
  std::normal_distribution<double> effect(0.3, 0.3);
  std::uniform_real_distribution<double> variance(0.005, 0.1);
  std::vector<double> z(static_cast<std::size_t>(k) * columns, 0.0);
  std::vector<double> v(static_cast<std::size_t>(k));
  std::vector<double> dense(static_cast<std::size_t>(k) * 2);
  std::vector<std::size_t> groupOf(static_cast<std::size_t>(k));
  const std::size_t n = v.size();  // z and dense are column-major, n rows a column
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = effect(rng);
    z[n + i] = 1.0;
    groupOf[i] = i < 3 ? i : rng() % 3;
    z[(2 + groupOf[i]) * n + i] = 1.0;
    v[i] = variance(rng);
    dense[i] = z[i];
    dense[n + i] = 1.0;
  }
  const double beforeMegabytes = bench::peakMiB();

  start = bench::Clock::now();
  sylvara::TreeCrossProducts plain =
      sylvara::treeCrossProducts(tree, std::vector<double>(v.size(), 0.01), z, columns);
  const double passSeconds = bench::secondsSince(start);

  start = bench::Clock::now();
  sylvara::TipGroups groups;
  groups.groupOf = &groupOf;
  groups.count = 3;
  sylvara::TreeCrossProducts sectionB =
      sylvara::treeCrossProducts(tree, std::vector<double>(v.size(), 0.02), dense, 2, groups);
  const double sectionBSeconds = bench::secondsSince(start);

  std::printf(
      "%s k=%d  build %.3f s  5 dense columns %.3f s  2 columns + 3 groups %.3f s  "
      "peak %.1f MB (%.1f MB before the passes)  [y'C^-1y %.6g, ln det %.6g, %.6g]\n",
      isCaterpillar ? "caterpillar" : "yule", k, buildSeconds, passSeconds, sectionBSeconds,
      bench::peakMiB(), beforeMegabytes, plain.product[0], plain.logDeterminant,
      sectionB.logDeterminant);
  return 0;
}
