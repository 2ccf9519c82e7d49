// Writes a posterior-like sample of trees on one tip set, as a NEXUS file with a TRANSLATE
// table (tips written as numbers, the way samplers write their tree files), and a matching
// effect-size file:
//   generate_trees --trees M --tips N [--groups G] [--stream S] [--jitter J] [--signal B]
//                  TREES DATA
//
// The trees share the shape of one random Yule tree seen backwards in time (lineages joined two
// at a time, the waiting time before a join exponential with rate i for i lineages: a
// pure-birth tree, whose tip branches are not crowded near the present as a coalescent's are);
// each tree draws its own waiting times, and all but the first swap 1% of their tips in pairs.
// Heights are multiples of 2^-20, written with 17 significant digits, so that every tree is
// ultrametric to the last bit. With --jitter J > 0 every tip's branch is lengthened by a uniform
// share of up to J of the tree's height, so that the trees are not ultrametric. Effect sizes are
// 0.3 + B·x + e, x a Brownian trait of rate 1 along the first tree (B = --signal, 0.1 by default)
// and e ~ normal(0, 0.2), so that the data carry a phylogenetic signal; variances uniform in
// [0.005, 0.1], group codes 1..G. The same --stream number gives the same files on every platform.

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

namespace {

constexpr double kQuantum = 1.0 / (1 << 20);

using bench::Random;

struct Options {
  std::size_t trees = 100;
  std::size_t tips = 1000;
  int groups = 10;
  std::uint64_t stream = 1;
  double jitter = 0.0;
  double signal = 0.1;
  const char* treeFile = nullptr;
  const char* dataFile = nullptr;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: generate_trees --trees M --tips N [--groups G] [--stream S] [--jitter J] "
               "[--signal B] "
               "TREES DATA\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
      }
      return argv[++i];
    };
    if (std::strcmp(argv[i], "--trees") == 0) {
      o.trees = std::strtoull(value(), nullptr, 10);
    } else if (std::strcmp(argv[i], "--tips") == 0) {
      o.tips = std::strtoull(value(), nullptr, 10);
    } else if (std::strcmp(argv[i], "--groups") == 0) {
      o.groups = std::atoi(value());
    } else if (std::strcmp(argv[i], "--stream") == 0) {
      o.stream = std::strtoull(value(), nullptr, 10);
    } else if (std::strcmp(argv[i], "--signal") == 0) {
      o.signal = std::strtod(value(), nullptr);
    } else if (std::strcmp(argv[i], "--jitter") == 0) {
      o.jitter = std::strtod(value(), nullptr);
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 2 || o.trees == 0 || o.tips < 2 || o.groups < 1) {
    usage();
  }
  o.treeFile = files[0];
  o.dataFile = files[1];
  return o;
}

// One tree in Newick text. Each lineage is its text and its height; joining two
// concatenates their texts, so the writing needs no recursion whatever the depth.
// With `trait`, a Brownian trait of rate 1 evolves along the tree: each lineage's branch adds a
// normal increment of variance its length to every tip below it.
// Which two lineages each join of a tree takes (indices into the lineages left), drawn once:
// every tree of the sample follows them, so that the trees share a shape, as the trees of a
// posterior sample largely do.
std::vector<std::pair<std::size_t, std::size_t>> joinOrder(Random& random, std::size_t tips) {
  std::vector<std::pair<std::size_t, std::size_t>> joins;
  for (std::size_t n = tips; n > 1; --n) {
    const std::size_t a = random.below(n);
    std::size_t b = random.below(n - 1);
    if (b >= a) {
      ++b;
    }
    joins.emplace_back(a, b);
  }
  return joins;
}

// One tree of the sample: the shared join order with waiting times of its own and tips whose
// labels `label` permutes.
std::string sampleTree(Random& random,
                       const std::vector<std::pair<std::size_t, std::size_t>>& joins,
                       const std::vector<std::size_t>& label, double jitter,
                       std::vector<double>* trait = nullptr) {
  const std::size_t tips = label.size();
  struct Lineage {
    std::string text;
    double height;
    bool tip;
    std::vector<std::size_t> below;  // the tips under it, kept only for a trait
  };
  std::vector<Lineage> lineages;
  lineages.reserve(tips);
  for (std::size_t i = 0; i < tips; ++i) {
    lineages.push_back({std::to_string(label[i] + 1), 0.0, true, {}});
    if (trait != nullptr) {
      lineages.back().below.push_back(label[i]);
    }
  }
  if (trait != nullptr) {
    trait->assign(tips, 0.0);
  }
  auto evolve = [&](Lineage& l, double top) {
    if (trait == nullptr) {
      return;
    }
    const double step = random.normal(0.0, std::sqrt(top - l.height));
    for (std::size_t t : l.below) {
      (*trait)[t] += step;
    }
  };
  double height = 0.0;
  char number[64];
  auto length = [&](const Lineage& l) {
    std::snprintf(number, sizeof number, "%.17g", height - l.height);
    return std::string(number);
  };
  while (lineages.size() > 1) {
    const double n = static_cast<double>(lineages.size());
    const double wait = random.exponential(n);
    height += std::max(kQuantum, std::round(wait / kQuantum) * kQuantum);
    const auto [a, b] = joins[tips - lineages.size()];
    evolve(lineages[a], height);
    evolve(lineages[b], height);
    Lineage joined{"(" + lineages[a].text + ":" + length(lineages[a]) + "," + lineages[b].text +
                       ":" + length(lineages[b]) + ")",
                   height,
                   false,
                   {}};
    if (trait != nullptr) {
      joined.below = std::move(lineages[a].below);
      joined.below.insert(joined.below.end(), lineages[b].below.begin(), lineages[b].below.end());
    }
    const std::size_t high = std::max(a, b);
    const std::size_t low = std::min(a, b);
    lineages[high] = std::move(lineages.back());
    lineages.pop_back();
    lineages[low] = std::move(joined);
  }
  if (jitter <= 0.0) {
    return lineages[0].text;
  }
  // Not ultrametric: every tip's length grows by a uniform share of `jitter` of the height.
  std::string text = lineages[0].text;
  std::string out;
  out.reserve(text.size() + tips * 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    const bool tipBefore = text[i] == ':' && i > 0 && text[i - 1] != ')';
    if (tipBefore) {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != ',' && text[end] != ')') {
        ++end;
      }
      const double value = std::strtod(text.c_str() + i + 1, nullptr) +
                           std::round(random.unit() * jitter * height / kQuantum) * kQuantum;
      std::snprintf(number, sizeof number, "%.17g", value);
      out += number;
      i = end - 1;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Random random(o.stream);
  std::FILE* trees = std::fopen(o.treeFile, "w");
  std::FILE* data = std::fopen(o.dataFile, "w");
  if (trees == nullptr || data == nullptr) {
    std::perror("generate_trees");
    return 1;
  }
  std::fprintf(trees, "#NEXUS\nBegin taxa;\n\tDimensions ntax=%zu;\nEnd;\n\nBegin trees;\n",
               o.tips);
  std::fprintf(trees, "\tTranslate\n");
  for (std::size_t i = 0; i < o.tips; ++i) {
    std::fprintf(trees, "\t\t%zu sp%zu%s\n", i + 1, i + 1, i + 1 < o.tips ? "," : "");
  }
  std::fprintf(trees, "\t\t;\n");
  const std::vector<std::pair<std::size_t, std::size_t>> joins = joinOrder(random, o.tips);
  std::vector<double> trait;
  for (std::size_t t = 0; t < o.trees; ++t) {
    // Tree 1 as drawn; every other one with 1% of its tips swapped in pairs.
    std::vector<std::size_t> label(o.tips);
    for (std::size_t i = 0; i < o.tips; ++i) {
      label[i] = i;
    }
    for (std::size_t swap = 0; t > 0 && swap < std::max<std::size_t>(1, o.tips / 200); ++swap) {
      std::swap(label[random.below(o.tips)], label[random.below(o.tips)]);
    }
    const std::string text = sampleTree(random, joins, label, o.jitter, t == 0 ? &trait : nullptr);
    std::fprintf(trees, "tree STATE_%zu = [&R] %s;\n", t * 1000, text.c_str());
  }
  std::fprintf(trees, "End;\n");
  for (std::size_t i = 0; i < o.tips; ++i) {
    const double effect = 0.3 + o.signal * trait[i] + random.normal(0.0, 0.2);
    const double variance = 0.005 + 0.095 * random.unit();
    const int group = 1 + static_cast<int>(random.below(static_cast<std::size_t>(o.groups)));
    std::fprintf(data, "sp%zu %.6f %.6f %d\n", i + 1, effect, variance, group);
  }
  const bool ok = std::fclose(trees) == 0 && std::fclose(data) == 0;
  return ok ? 0 : 1;
}
