// Section D's fit on simulated data, timed in this process:
//   multilevel --effects K [--ultrametric] [--spanning Q [--relatives] | --nested] [--stream S]
//   [--dense] [--intervals] [--search] [--factors]
//              [--write TREE_FILE DATA_FILE]
//
// The tree: a Yule process on K/3 species (each lineage splitting at rate 1), its tips at one
// height with --ultrametric, otherwise each terminal branch stretched by a factor uniform in
// [0.5, 1.5]. Each species has 1 to 5 effects (uniform), drawn until K effects; a species' effects
// fall in one or two studies of its own, and Q more studies (default: 1% of the studies) take
// one effect from each of two or three species, never one that another of them holds (so that Q
// studies span while they take at most half the effects); with --relatives a spanning study's
// species after its first are the next ones in tip order, close relatives. Effects follow the model
// with σ² = 0.1 (phylogeny, Brownian motion on the tree scaled to height 1), 0.05 (species), 0.03
// (study), 0.02 (observation), sampling variances uniform in [0.005, 0.08] and a mean of 0.3.
//
// Prints one line: k, species, studies, spanning studies, route, seconds of the fit (REML with
// the test of σ²_phylogeny = 0), its likelihood evaluations, and with --intervals the seconds
// and evaluations of the four profile intervals; then the peak resident memory. --write also
// writes the tree (Newick, 17 significant digits) and the data (CSV with a header) for other
// programs. --search fits by the derivative-free search alone, as a fit without derivatives
// does, for the comparison with the average-information steps. --factors first times one factor
// with the cross-products of [y | 1] on the tree route and on the sparse system at
// σ² = (0.1, 0.05, 0.03, 0.02), with what the route choice counts of each: Q, Q³/3, the pass's
// node count, C's side, its factor's nonzeros and multiply-adds; and how far apart their ln det V
// and cross-products are (relative).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_random.h"
#include "multilevel/multilevel_analysis.h"
#include "multilevel/multilevel_covariance.h"
#include "multilevel/multilevel_sparse_covariance.h"
#include "tree_class/phylo_tree.h"
#include "tree_class/tree_traversal.h"

namespace {

using sylvara::PhyloTree;
using sylvara::TreeNode;

using bench::Random;

struct Options {
  std::size_t effects = 1000;
  bool ultrametric = false;
  std::size_t spanning = 0;  // 0: 1% of the nested studies
  bool nested = false;       // no study spans species (the fit takes average-information steps)
  std::uint64_t stream = 1;
  bool dense = false;
  bool search = false;
  bool intervals = false;
  bool factors = false;
  bool relatives = false;  // spanning studies on neighbouring species in tip order
  std::string treeFile;
  std::string dataFile;
};

// A Yule tree of n tips: each split turns a random tip into an internal node with two new tips;
// a node's length is the time from its birth to its split (or to the end). O(n).
PhyloTree yuleTree(std::size_t n, bool ultrametric, Random& random) {
  PhyloTree tree;
  TreeNode root;
  root.isInternal = true;
  root.name = "node";
  auto top = tree.insert_before(tree.end(), root);
  std::vector<PhyloTree::pre_order_iterator> tips;
  std::vector<double> born;
  double now = 0.0;
  for (int c = 0; c < 2; ++c) {
    tips.push_back(tree.add_child(top, TreeNode()));
    born.push_back(0.0);
  }
  while (tips.size() < n) {
    now += random.exponential(static_cast<double>(tips.size()));
    const std::size_t i = random.below(tips.size());
    PhyloTree::pre_order_iterator parent = tips[i];
    parent->isInternal = true;
    parent->name = "node";
    parent->branchLength = now - born[i];
    tips[i] = tree.add_child(parent, TreeNode());
    born[i] = now;
    tips.push_back(tree.add_child(parent, TreeNode()));
    born.push_back(now);
  }
  now += random.exponential(static_cast<double>(tips.size()));
  // Height 1, so that the variances keep their meaning at every size.
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    it->branchLength /= now;
  }
  for (std::size_t i = 0; i < tips.size(); ++i) {
    double length = (now - born[i]) / now;
    if (!ultrametric) {
      length *= 0.5 + random.unit();
    }
    tips[i]->branchLength = length;
  }
  std::size_t t = 0;
  for (TreeNode& node : tree) {
    if (!node.isInternal) {
      node.name = "sp" + std::to_string(++t);
    }
  }
  return tree;
}

// Brownian motion on the tree with variance `rate` per unit length: the tips' values in tip order.
std::vector<double> brownianTips(const PhyloTree& tree, double rate, Random& random) {
  std::vector<double> values;
  std::vector<double> path;  // the value of the open node at each depth
  for (const auto& it : sylvara::preorder(tree)) {
    const std::size_t d = it.depth();
    path.resize(d + 1);
    path[d] =
        d == 0 ? 0.0 : path[d - 1] + random.normal(0.0, std::sqrt(rate * it.node().branchLength));
    if (!it.node().isInternal) {
      values.push_back(path[d]);
    }
  }
  return values;
}

// The tree as Newick text, lengths to 17 significant digits; iterative, since a Yule tree of
// 10^5 tips may be deep.
void writeNewick(const PhyloTree& tree, const std::string& path) {
  std::string text;
  char number[40];
  const auto length = [&](PhyloTree::const_position node) {
    std::snprintf(number, sizeof number, ":%.17g", node->branchLength);
    return std::string(number);
  };
  struct Frame {
    PhyloTree::const_position node;
    PhyloTree::const_position next;
    bool first;
  };
  std::vector<Frame> stack;
  text += "(";
  stack.push_back({tree.begin(), tree.first_child(tree.begin()), true});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next.is_null()) {
      text += ")";
      if (stack.size() > 1) {
        text += length(top.node);
      }
      stack.pop_back();
      continue;
    }
    if (!top.first) {
      text += ",";
    }
    top.first = false;
    const PhyloTree::const_position child = top.next;
    top.next = tree.next_sibling(child);
    if (child->isInternal) {
      text += "(";
      stack.push_back({child, tree.first_child(child), true});
    } else {
      text += child->name + length(child);
    }
  }
  std::ofstream(path) << text << ";\n";
}

// Seconds of one factor of `family` and its cross-products of [y | 1], the best of three.
double factorSeconds(const sylvara::CovarianceFamily& family, const std::vector<double>& y) {
  std::vector<double> z = y;
  z.resize(2 * y.size(), 1.0);
  double best = 0.0;
  for (int r = 0; r < 3; ++r) {
    const auto start = bench::Clock::now();
    const auto f = family.factor({0.1, 0.05, 0.03, 0.02});
    const std::vector<double> products = f->crossProducts(z, 2);
    const double seconds = bench::secondsSince(start);
    best = r == 0 ? seconds : std::min(best, seconds);
    if (!std::isfinite(products[0] + f->logDeterminant())) {
      std::printf("non-finite figures\n");
    }
  }
  return best;
}

// The --factors line: each route's construction and one factor, and what the choice counts.
void timeFactors(const PhyloTree& tree, const sylvara::MultilevelData& data) {
  auto start = bench::Clock::now();
  const sylvara::MultilevelTreeCovariance byTree(tree, data.structure);
  const double treeBuild = bench::secondsSince(start);
  const double treeFactor = factorSeconds(byTree, data.effects);
  start = bench::Clock::now();
  const sylvara::MultilevelSparseCovariance sparse(tree, data.structure);
  const double operations = sparse.factorOperations();
  const double sparseBuild = bench::secondsSince(start);
  const double sparseFactor = factorSeconds(sparse, data.effects);
  // The two routes' figures at the same σ²: the largest relative difference of ln det V and
  // of [y | 1]′V⁻¹[y | 1].
  std::vector<double> z = data.effects;
  z.resize(2 * z.size(), 1.0);
  const auto t = byTree.factor({0.1, 0.05, 0.03, 0.02});
  const auto u = sparse.factor({0.1, 0.05, 0.03, 0.02});
  double apart =
      std::fabs(t->logDeterminant() - u->logDeterminant()) / std::fabs(t->logDeterminant());
  const std::vector<double> tp = t->crossProducts(z, 2);
  const std::vector<double> up = u->crossProducts(z, 2);
  for (std::size_t e = 0; e < tp.size(); ++e) {
    apart = std::max(apart, std::fabs(tp[e] - up[e]) / std::fabs(tp[e]));
  }
  const double q = static_cast<double>(byTree.groupColumns());
  std::printf(
      "factors: tree build %.3f s factor %.4f s (Q %zu, Q^3/3 %.3g, nodes %zu); sparse build "
      "%.3f s factor %.4f s (side %zu, nonzeros %zu, multiply-adds %.3g); apart %.2g\n",
      treeBuild, treeFactor, byTree.groupColumns(), q * q * q / 3.0, byTree.nodeCount(),
      sparseBuild, sparseFactor, sparse.systemSize(), sparse.factorNonzeros(), operations, apart);
}

int usage() {
  std::fprintf(stderr,
               "usage: multilevel --effects K [--ultrametric] [--spanning Q | --nested] "
               "[--relatives] [--stream S] [--dense] [--intervals] [--search] [--factors] "
               "[--write TREE DATA]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--effects" && i + 1 < argc) {
      o.effects = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--ultrametric") {
      o.ultrametric = true;
    } else if (a == "--spanning" && i + 1 < argc) {
      o.spanning = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--nested") {
      o.nested = true;
    } else if (a == "--stream" && i + 1 < argc) {
      o.stream = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--search") {
      o.search = true;
    } else if (a == "--dense") {
      o.dense = true;
    } else if (a == "--intervals") {
      o.intervals = true;
    } else if (a == "--relatives") {
      o.relatives = true;
    } else if (a == "--factors") {
      o.factors = true;
    } else if (a == "--write" && i + 2 < argc) {
      o.treeFile = argv[++i];
      o.dataFile = argv[++i];
    } else {
      return usage();
    }
  }
  Random random(o.stream);
  // Species with 1 to 5 effects each until there are K effects (the last may have fewer).
  std::vector<std::size_t> counts;
  for (std::size_t total = 0; total < o.effects;) {
    const std::size_t count = std::min<std::size_t>(1 + random.below(5), o.effects - total);
    counts.push_back(count);
    total += count;
  }
  if (counts.size() < 2) {
    counts.push_back(1);
  }
  const std::size_t speciesCount = counts.size();
  const PhyloTree tree = yuleTree(speciesCount, o.ultrametric, random);
  const std::vector<double> phylo = brownianTips(tree, 0.1, random);

  sylvara::MultilevelData data;
  data.groupLabels = {"1"};
  std::vector<double> speciesEffect(speciesCount);
  for (double& u : speciesEffect) {
    u = random.normal(0.0, std::sqrt(0.05));
  }
  std::vector<std::size_t> firstEffect(speciesCount);
  std::size_t studies = 0;
  for (std::size_t s = 0; s < speciesCount; ++s) {
    const std::size_t split = counts[s] > 2 && random.unit() < 0.5 ? 2 : 1;
    firstEffect[s] = data.effects.size();
    for (std::size_t e = 0; e < counts[s]; ++e) {
      data.structure.species.push_back(s);
      data.structure.study.push_back(studies + e % split);
      data.effects.push_back(0.0);
    }
    studies += split;
  }
  const std::size_t spanning = o.nested         ? 0
                               : o.spanning > 0 ? o.spanning
                                                : std::max<std::size_t>(1, studies / 100);
  // Each spanning study takes, from two or three distinct species, the first effect that no
  // spanning study holds yet, so that Q studies span (while effects last).
  std::vector<std::size_t> taken(speciesCount, 0);
  std::size_t takenTotal = 0;
  for (std::size_t t = 0; t < spanning && takenTotal + 3 <= data.effects.size() / 2; ++t) {
    const std::size_t span = 2 + t % 2;
    std::vector<std::size_t> chosen;
    for (std::size_t j = 0; j < span; ++j) {
      std::size_t s = random.below(speciesCount);
      if (o.relatives && j > 0) {
        s = (chosen.back() + 1) % speciesCount;
      }
      while (taken[s] == counts[s] || std::find(chosen.begin(), chosen.end(), s) != chosen.end()) {
        s = o.relatives && j > 0 ? (s + 1) % speciesCount : random.below(speciesCount);
      }
      chosen.push_back(s);
      data.structure.study[firstEffect[s] + taken[s]++] = studies;
      ++takenTotal;
    }
    ++studies;
  }
  data.structure.studyCount = studies;
  const std::size_t k = data.effects.size();
  std::vector<double> studyEffect(studies);
  for (double& w : studyEffect) {
    w = random.normal(0.0, std::sqrt(0.03));
  }
  data.structure.variances.resize(k);
  data.group.assign(k, 0);
  for (std::size_t i = 0; i < k; ++i) {
    const double v = 0.005 + 0.075 * random.unit();
    const std::size_t sp = data.structure.species[i];
    data.structure.variances[i] = v;
    data.effects[i] = 0.3 + phylo[sp] + speciesEffect[sp] + studyEffect[data.structure.study[i]] +
                      random.normal(0.0, std::sqrt(0.02)) + random.normal(0.0, std::sqrt(v));
  }

  if (!o.treeFile.empty()) {
    writeNewick(tree, o.treeFile);
    std::ofstream out(o.dataFile);
    out << "species,yi,vi,study\n";
    std::vector<std::string> names;
    for (const TreeNode& node : tree) {
      if (!node.isInternal) {
        names.push_back(node.name);
      }
    }
    char line[160];
    for (std::size_t i = 0; i < k; ++i) {
      std::snprintf(line, sizeof line, "%s,%.17g,%.17g,s%zu\n",
                    names[data.structure.species[i]].c_str(), data.effects[i],
                    data.structure.variances[i], data.structure.study[i]);
      out << line;
    }
  }

  if (o.factors) {
    timeFactors(tree, data);
  }
  sylvara::MultilevelOptions options;
  options.dense = o.dense;
  options.control.averageInformation = !o.search;
  options.intervals = false;
  const auto start = bench::Clock::now();
  const sylvara::MultilevelResult fit = sylvara::multilevelMetaAnalysis(tree, data, options);
  const double fitSeconds = bench::secondsSince(start);
  std::printf("k %zu species %zu studies %zu spanning %zu route %s fit %.3f s, %d evaluations", k,
              speciesCount, studies, fit.spanningStudies,
              fit.dense ? "dense" : (fit.sparse ? "sparse" : "tree"), fitSeconds, fit.iterations);
  if (o.intervals) {
    options.intervals = true;
    const auto again = bench::Clock::now();
    const sylvara::MultilevelResult all = sylvara::multilevelMetaAnalysis(tree, data, options);
    const double allSeconds = bench::secondsSince(again);
    std::printf("; intervals %.3f s, %d evaluations", allSeconds - fitSeconds,
                all.intervalEvaluations);
  }
  std::printf("; logLik %.6f; sigma2", fit.logLik);
  for (const sylvara::VarianceComponent& c : fit.components) {
    std::printf(" %.5f", c.sigma2);
  }
  std::printf("; peak %.1f MB\n", bench::peakMiB());
  return 0;
}
