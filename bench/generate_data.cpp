// Writes a random tree and a matching effect-size file:
//   generate_data --tips N [--groups G] [--stream S] [--shape yule|caterpillar]
//                 [--ultrametric] [--polytomy F] TREE_FILE DATA_FILE
//
// yule: a Yule process, each lineage splitting at rate 1; with --polytomy F each new tip
// joins an existing internal node instead of splitting a tip with probability F.
// caterpillar: every internal node has one tip and one internal child.
// --ultrametric: all tips at one height. Times are multiples of 2^-20, so every length and
// every root-to-tip sum is exact in binary and the tree is ultrametric to the last bit (the
// lengths are written with 17 significant digits, which is exact for them).
// Effect sizes ~ normal(0.3, 0.3), variances uniform in [0.005, 0.1], group codes 1..G; the
// records are written in a shuffled order. The same --stream number gives the same files on
// every platform (the generator and every conversion from it are spelled out here).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_random.h"
#include "tree_class/phylo_tree.h"

namespace {

using sylvara::PhyloTree;
using sylvara::TreeNode;
using Position = PhyloTree::pre_order_iterator;

constexpr double kQuantum = 1.0 / (1 << 20);

using bench::Random;

double quantized(double t) { return std::max(kQuantum, std::round(t / kQuantum) * kQuantum); }

struct Options {
  std::size_t tips = 1000;
  int groups = 3;
  std::uint64_t stream = 1;
  bool caterpillar = false;
  bool ultrametric = false;
  double polytomy = 0.0;
  std::string treeFile;
  std::string dataFile;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "generate_data: %s\nusage: generate_data --tips N [--groups G] [--stream S] "
               "[--shape yule|caterpillar] [--ultrametric] [--polytomy F] TREE_FILE DATA_FILE\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(("missing value after " + a).c_str());
      }
      return argv[++i];
    };
    if (a == "--tips") {
      o.tips = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--groups") {
      o.groups = std::atoi(value().c_str());
    } else if (a == "--stream") {
      o.stream = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--shape") {
      std::string s = value();
      if (s != "yule" && s != "caterpillar") {
        usage("--shape is yule or caterpillar");
      }
      o.caterpillar = s == "caterpillar";
    } else if (a == "--ultrametric") {
      o.ultrametric = true;
    } else if (a == "--polytomy") {
      o.polytomy = std::atof(value().c_str());
    } else if (!a.empty() && a[0] == '-') {
      usage(("unknown option " + a).c_str());
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2 || o.tips < 2 || o.groups < 1 || o.polytomy < 0 || o.polytomy >= 1) {
    usage("need two files, --tips >= 2, --groups >= 1 and 0 <= --polytomy < 1");
  }
  o.treeFile = files[0];
  o.dataFile = files[1];
  return o;
}

TreeNode internalRecord() {
  TreeNode n;
  n.isInternal = true;
  n.name = "node";
  return n;
}

// Lengths are set at the end from birth and split times (ultrametric) or drawn afresh.
struct Lineage {
  Position node;
  double birth;
};

// Every tip ends at time `end`; without --ultrametric every length is then drawn afresh.
void finishLengths(PhyloTree& tree, const std::vector<Lineage>& tips, double end, const Options& o,
                   Random& rng) {
  for (const Lineage& t : tips) {
    t.node->branchLength = end - t.birth;
  }
  if (!o.ultrametric) {
    for (auto it = ++tree.begin(); it != tree.end(); ++it) {
      it->branchLength = rng.exponential(1.0);
    }
  }
}

PhyloTree yule(const Options& o, Random& rng) {
  PhyloTree tree;
  Position root = tree.insert_before(tree.begin(), internalRecord());
  std::vector<Lineage> tips{{tree.add_child(root, TreeNode()), 0.0},
                            {tree.add_child(root, TreeNode()), 0.0}};
  std::vector<Lineage> internals{{root, 0.0}};  // birth holds the split time here
  double time = 0.0;
  while (tips.size() < o.tips) {
    time += quantized(rng.exponential(static_cast<double>(tips.size())));
    if (o.polytomy > 0 && rng.unit() < o.polytomy) {
      const Lineage& x = internals[rng.below(internals.size())];
      tips.push_back({tree.add_child(x.node, TreeNode()), x.birth});
      continue;
    }
    Lineage& split = tips[rng.below(tips.size())];
    Position node = split.node;
    *node = internalRecord();
    node->branchLength = time - split.birth;
    internals.push_back({node, time});
    split = {tree.add_child(node, TreeNode()), time};
    tips.push_back({tree.add_child(node, TreeNode()), time});
  }
  finishLengths(tree, tips, time + quantized(rng.exponential(static_cast<double>(tips.size()))), o,
                rng);
  return tree;
}

PhyloTree caterpillar(const Options& o, Random& rng) {
  PhyloTree tree;
  Position node = tree.insert_before(tree.begin(), internalRecord());
  std::vector<Lineage> tips;
  double time = 0.0;
  for (std::size_t i = 1; i < o.tips; ++i) {
    tips.push_back({tree.add_child(node, TreeNode()), time});
    if (i + 1 < o.tips) {
      double step = quantized(rng.exponential(1.0));
      node = tree.add_child(node, internalRecord());
      node->branchLength = step;
      time += step;
    } else {
      tips.push_back({tree.add_child(node, TreeNode()), time});
    }
  }
  finishLengths(tree, tips, time + quantized(rng.exponential(1.0)), o, rng);
  return tree;
}

void put(std::FILE* f, double x) {
  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%.17g", x);
  std::fwrite(buffer, 1, static_cast<std::size_t>(n), f);
}

// Newick on one line, iteratively (a caterpillar is as deep as it has tips). Tips are named
// sp1, sp2, ... in tip order; the names are returned in that order.
std::vector<std::string> writeNewick(const PhyloTree& tree, std::FILE* f) {
  std::vector<std::string> names;
  auto node = tree.begin();
  for (;;) {
    if (node->isInternal) {
      std::fputc('(', f);
      node = tree.first_child(node);
      continue;
    }
    names.push_back("sp" + std::to_string(names.size() + 1));
    std::fputs(names.back().c_str(), f);
    std::fputc(':', f);
    put(f, node->branchLength);
    for (;;) {
      auto next = tree.next_sibling(node);
      if (!next.is_null()) {
        std::fputc(',', f);
        node = next;
        break;
      }
      node = tree.parent(node);
      if (node.is_null()) {
        std::fputs(";\n", f);
        return names;
      }
      std::fputc(')', f);
      if (!tree.parent(node).is_null()) {
        std::fputc(':', f);
        put(f, node->branchLength);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Random rng(o.stream);
  const PhyloTree tree = o.caterpillar ? caterpillar(o, rng) : yule(o, rng);

  std::FILE* treeFile = std::fopen(o.treeFile.c_str(), "wb");
  if (treeFile == nullptr) {
    std::perror(o.treeFile.c_str());
    return 1;
  }
  std::vector<std::string> names = writeNewick(tree, treeFile);
  if (std::fclose(treeFile) != 0) {
    std::perror(o.treeFile.c_str());
    return 1;
  }

  for (std::size_t i = names.size(); i > 1; --i) {  // Fisher-Yates
    std::swap(names[i - 1], names[rng.below(i)]);
  }
  std::FILE* dataFile = std::fopen(o.dataFile.c_str(), "wb");
  if (dataFile == nullptr) {
    std::perror(o.dataFile.c_str());
    return 1;
  }
  for (const std::string& name : names) {
    double effect = rng.normal(0.3, 0.3);
    double variance = 0.005 + 0.095 * rng.unit();
    int group = 1 + static_cast<int>(rng.below(static_cast<std::size_t>(o.groups)));
    std::fprintf(dataFile, "%s %.6f %.6f %d\n", name.c_str(), effect, variance, group);
  }
  if (std::fclose(dataFile) != 0) {
    std::perror(o.dataFile.c_str());
    return 1;
  }
  return 0;
}
