/*
 * Builds results with fixed figures for the output checks to render. sampleResults joins two
 * hand-made sections, the second a modified copy of the first, with names and numbers that are
 * awkward to write out. manyStudies generates its studies from a seeded stream, adds up
 * inverse-variance weights per group as it goes, and derives both sections' pooled rows from those
 * sums.
 */
#include "sample_results.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace sylvara::testing {

namespace {

// p is handed in, not computed, so a change to q or df calls for a new p. It is absent where df is
// 0, as for a group of one study.
ChiSquareTest test(double q, int df, std::optional<double> p) {
  ChiSquareTest t;
  t.q = q;
  t.df = df;
  t.p = p;
  return t;
}

// Squared z is derived from the other two figures: 0.31 and 0.005 give 0.0961 / 0.005 = 19.22 on 1
// df. The variance must not be zero.
PooledRow pooled(const std::string& label, int count, double mean, double variance, double p) {
  PooledRow row;
  row.label = label;
  row.count = count;
  row.estimate.mean = mean;
  row.estimate.variance = variance;
  row.estimate.zSquared = mean * mean / variance;
  row.zTest = test(row.estimate.zSquared, 1, p);
  return row;
}

GroupHeterogeneity group(const std::string& label, int count, ChiSquareTest t) {
  GroupHeterogeneity g;
  g.label = label;
  g.count = count;
  g.test = t;
  return g;
}

AnalysisResult sectionA() {
  AnalysisResult a;
  a.between = test(3.5, 2, 0.17377394345044514);
  a.within = test(1.0 / 3.0, 2, 0.8464817248906141);
  a.groups = {group("1", 2, test(0.5, 1, 0.4795001221869535)),
              group("2", 2, test(4.0, 1, 0.04550026389635842)),
              group("12", 1, test(0.0, 0, std::nullopt))};
  // Between plus within: 3.5 + 1/3.
  a.total = 3.8333333333333335;
  a.betweenRandom = test(2.25, 2, 0.32465246735834974);
  a.tau2 = 0.0125;
  a.fixedAll = pooled("", 5, 0.31, 0.005, 1.1634e-05);
  a.fixedGroups = {pooled("1", 2, 0.3, 0.00666, 2.3e-4), pooled("2", 2, 0.1, 0.0222, 0.5),
                   pooled("12", 1, 0.6, 0.03, 5.3e-4)};
  a.randomAll = pooled("", 5, 0.29, 0.008, 1.2e-3);
  a.randomGroups = {pooled("1", 2, 0.31, 0.0125, 5.6e-3), pooled("2", 2, 0.12, 0.035, 0.52),
                    pooled("12", 1, 0.6, 0.0425, 3.6e-3)};
  a.summary = {1.0 / 3.0, 0.3, 5, -1.5, -2.25};
  return a;
}

AnalysisResult sectionB() {
  // Whatever is not overwritten below, such as tau2 and the group rows, stays equal to section A.
  AnalysisResult b = sectionA();
  b.between = test(2.75, 2, 0.25283959580474646);
  b.within = test(7.0, 2, 0.0301973834223185);
  // One polytomy takes one degree of freedom: 2 falls to 1 here, and 1 to 0 for the first group,
  // which then has no p.
  b.withinAdjusted = test(7.0, 1, 0.008150971593502);
  b.polytomies = 1;
  b.groups[0].test = test(6.5, 1, 0.010787);
  b.groups[0].adjusted = test(6.5, 0, std::nullopt);
  b.groups[0].polytomies = 1;
  b.groups[1].adjusted = b.groups[1].test;
  b.groups[2].adjusted = b.groups[2].test;
  b.total = 9.75;
  b.betweenRandom = test(1e-300, 2, 1.0);
  b.fixedAll = pooled("", 5, 0.2, 0.02, 0.157);
  b.randomAll = pooled("", 5, 0.21, 0.03, 0.225);
  b.summary = {7.0, 6.0, 5, -3.25, -3.5};
  b.polyLines = 1;
  return b;
}

}  // namespace

RunResults sampleResults() {
  RunResults r;
  r.version = "1.3";
  r.treeFile = "C:\\data\\tree \"v2\".txt";
  r.dataFile = "data.txt";
  r.tree = {5, true, 1};
  // The names exercise escaping: quotes, a backslash, a tab and a control byte, a lone byte FC
  // that is not UTF-8 beside a valid euro sign, and markup characters.
  r.studies = {{"Homo_sapiens", 0.25, 0.01, "1"},
               {"Pan \"troglodytes\"", 0.4, 0.02, "1"},
               {"Gorilla\\gorilla\t\x01", -0.1, 0.05, "2"},
               {"M\xfcller's \xe2\x82\xac bat", 0.3, 0.04, "2"},
               {"Pongo<&>", 0.6, 0.03, "12"}};
  r.traditional = sectionA();
  r.phylogenetic = sectionB();
  const double inf = std::numeric_limits<double>::infinity();
  r.comparison.traditional = {12.5, std::nan(""), 3.0, inf};
  r.comparison.phylogenetic = {14.5, 15.25, -inf, 1.0 / 7.0};
  return r;
}

RunResults manyStudies(std::size_t count, std::size_t groups) {
  RunResults r;
  r.version = "1.3";
  r.treeFile = "synthetic_tree.txt";
  r.dataFile = "synthetic_" + std::to_string(count) + ".txt";
  r.tree = {static_cast<int>(count), true, 0};

  // A fixed linear congruential stream: the same data on every machine.
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  // Unsigned overflow wraps, which the stream relies on. The top 53 bits divided by 2^53 give a
  // double from 0 up to but not including 1.
  auto uniform = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  static const char* const kGenera[] = {"Anolis",  "Sceloporus", "Podarcis",  "Lacerta",
                                        "Varanus", "Iguana",     "Chamaeleo", "Gekko"};
  std::map<std::string, std::pair<double, double>> sums;  // per group: Σw, Σwy
  for (std::size_t i = 0; i < count; ++i) {
    StudyRow s;
    s.species = std::string(kGenera[i % 8]) + "_species_" + std::to_string(i + 1);
    if (i % 97 == 5) {
      s.species += "_with_a_remarkably_long_subspecies_epithet_that_must_be_cut";
    }
    // Cuts the studies into consecutive blocks: with 300 in 6 groups, indexes 0 to 49 get g = 0
    // and 50 starts g = 1.
    const std::size_t g = (i * groups) / count;
    s.group = std::to_string(g + 1);
    s.variance = 0.005 + 0.08 * uniform() * uniform();
    s.effectSize = 0.1 * static_cast<double>(g % 4) + 0.35 * (uniform() - 0.4);
    // Comes after the draws, so the stream is undisturbed, and before the sums, so this study
    // weighs 1 / 4.0 = 0.25.
    if (i == count / 2) {
      s.variance = 4.0;  // a whisker far past the axis
    }
    sums[s.group].first += 1.0 / s.variance;
    sums[s.group].second += s.effectSize / s.variance;
    r.studies.push_back(s);
  }
  double totalW = 0.0;
  double totalWy = 0.0;
  for (const auto& [label, sw] : sums) {
    totalW += sw.first;
    totalWy += sw.second;
  }
  auto row = [](const std::string& label, int n, double mean, double variance) {
    PooledRow p;
    p.label = label;
    p.count = n;
    p.estimate = {mean, variance, mean * mean / variance};
    p.zTest.q = p.estimate.zSquared;
    p.zTest.df = 1;
    return p;
  };
  std::map<std::string, int> counts;
  for (const StudyRow& s : r.studies) {
    ++counts[s.group];
  }
  AnalysisResult* sections[] = {&r.traditional, &r.phylogenetic};
  // The second section repeats the first with means moved by 0.03 and variances doubled; random
  // rows have 2.5 times the fixed variance in both.
  for (std::size_t k = 0; k < 2; ++k) {
    AnalysisResult& a = *sections[k];
    const double shift = 0.03 * static_cast<double>(k);
    const double widen = 1.0 + static_cast<double>(k);
    a.fixedAll = row("", static_cast<int>(count), totalWy / totalW + shift, widen / totalW);
    a.randomAll =
        row("", static_cast<int>(count), totalWy / totalW + shift - 0.01, 2.5 * widen / totalW);
    // Goes by number because the map sorts labels as text, with "10" before "2".
    for (std::size_t g = 0; g < groups; ++g) {
      const std::string label = std::to_string(g + 1);
      const auto it = sums.find(label);
      // With more groups than studies some stay empty: 3 studies in 5 groups fill only 1, 2 and 4.
      if (it == sums.end()) {
        continue;
      }
      const double mean = it->second.second / it->second.first;
      a.fixedGroups.push_back(row(label, counts[label], mean + shift, widen / it->second.first));
      a.randomGroups.push_back(
          row(label, counts[label], mean + shift + 0.01, 2.5 * widen / it->second.first));
    }
  }
  return r;
}

}  // namespace sylvara::testing
