#include "outputs/sample_tables.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "outputs/format/console.h"
#include "outputs/format/number_text.h"
#include "outputs/format/table_line.h"

namespace sylvara {

namespace {

// The interval's column, "(" and both bounds, as the header's "95%CI" stands over it.
constexpr int kIntervalWidth = 17;

// A report line: two blanks of margin, then the columns.
TableLine line() { return TableLine("  "); }

// Whether the trees disagree so far beyond each tree's standard error (FMI near 1) that the
// Barnard-Rubin df falls below 1 and t's quantile, so the interval, is not a number. A NaN df
// (a single tree) is no disagreement.
bool treesDisagree(const RubinPooled& r) {
  return r.df < 1.0 || std::isinf(r.lower) || std::isinf(r.upper);
}

// One row of TABLE 1; true when its interval is undefined because the trees disagree. A row
// with a `name` shows it in place of the group, as the scale coefficients' rows do.
bool printRubinRow(std::ostream& out, const RubinRow& row, const std::string& name = "") {
  TableLine cells = line();
  if (!name.empty()) {
    // A long name narrows the count's field, down to one blank before it.
    const std::string count = std::to_string(row.count);
    const int width =
        std::max(14 - static_cast<int>(name.size()), static_cast<int>(count.size()) + 1);
    cells.text("    " + name).cell(count, width, Align::kRight);
  } else if (row.label.empty()) {
    cells.text("  All studies").cell(std::to_string(row.count), 5, Align::kRight);
  } else {
    // A label of several characters narrows the count's field, as in the other tables.
    const int countWidth = 7 - (static_cast<int>(row.label.size()) - 1);
    cells.cell("  Group ", 10, Align::kRight).text(row.label);
    cells.cell(std::to_string(row.count), countWidth, Align::kRight);
  }
  const RubinPooled& r = row.rubin;
  cells.figure(r.mean, 9, 3).figure(r.totalVariance, 9, 4);
  const bool disagree = treesDisagree(r);
  cells.cell(disagree ? "-" : intervalText(r.lower, r.upper, kIntervalWidth, 3), kIntervalWidth,
             Align::kRight);
  cells.figure(r.df, 9, 2).figure(r.betweenVariance, 9, 4).figure(r.fmi, 7, 3);
  cells.printTo(out);
  return disagree;
}

void printPooled(Console& console, const PooledSample& p, bool boxRules) {
  std::ostream& out = console.out();
  const Glyphs& g = console.glyphs();
  const std::string sigmaSquared = g.sigma + g.squared;
  out << "  TABLE 1. Pooled effect sizes (" << g.delta << ") over " << p.trees
      << (p.trees == 1 ? " tree" : " trees") << ", by Rubin's rules.\n";
  console.printIndentedRule(2, 78, boxRules);
  line()
      .text("  Group          k      " + g.delta + "       " + sigmaSquared +
            "         95%CI           df        B     FMI")
      .printTo(out);
  console.printIndentedRule(2, 78, boxRules);
  bool disagree = false;
  const auto print = [&out, &disagree](const RubinRow& row) {
    disagree = printRubinRow(out, row) || disagree;
  };
  line().text("Fixed-effects").printTo(out);
  out << '\n';
  print(p.fixedAll);
  for (const RubinRow& row : p.fixedGroups) {
    print(row);
  }
  out << '\n';
  line().text("Random-effects").printTo(out);
  out << '\n';
  print(p.randomAll);
  for (const RubinRow& row : p.randomGroups) {
    print(row);
  }
  if (p.multilevel) {
    out << '\n';
    line()
        .text(std::string("Multilevel model (section D, ") +
              (p.method == Estimation::kReml ? "REML" : "ML") + ")")
        .printTo(out);
    out << '\n';
    for (const CoefficientRow& c : p.coefficients) {
      print(RubinRow{c.group, static_cast<int>(c.effects), c.rubin});
    }
    if (!p.coefficients.empty() && p.coefficients.front().robust) {
      out << '\n';
      line()
          .text(std::string("Multilevel model, cluster-robust (") +
                (p.coefficients.front().robustType == RobustType::kCR2 ? "CR2" : "CR1") +
                "; each tree's robust df as complete-data df)")
          .printTo(out);
      out << '\n';
      for (const CoefficientRow& c : p.coefficients) {
        print(RubinRow{c.group, static_cast<int>(c.effects), *c.robust});
      }
    }
    if (!p.scale.empty()) {
      out << '\n';
      line()
          .text("Scale coefficients, ln " + sigmaSquared +
                "(observation) = z'gamma (k - p - s complete-data df)")
          .printTo(out);
      out << '\n';
      const int effects = p.coefficients.empty() ? 0 : static_cast<int>(p.coefficients[0].effects);
      for (const ScaleRow& c : p.scale) {
        disagree = printRubinRow(out, RubinRow{"", effects, c.rubin}, c.name) || disagree;
      }
    }
  }
  console.printIndentedRule(2, 78, boxRules);
  out << "  Note. " << sigmaSquared
      << " = W + (1 + 1/m)B, W the mean of the trees' variances and B\n"
      << "  the variance of " << g.delta
      << " between trees; 95%CI from t on the Barnard-Rubin df (with\n"
      << "  n - 1 complete-data df for n studies); FMI the fraction of missing information.\n";
  if (disagree) {
    out << "  95%CI \"-\" undefined: the trees disagree far more than each tree's SE (FMI ~ 1).\n";
  }
  out << '\n';
}

void printSpreadRow(std::ostream& out, const std::string& label, const Spread& s,
                    int decimals = 2) {
  line()
      .cell(label, 28, Align::kLeft, Overflow::kTouch)
      .figure(s.mean, 10, decimals)
      .figure(s.median, 10, decimals)
      .figure(s.lower, 10, decimals)
      .figure(s.upper, 10, decimals)
      .printTo(out);
}

// Trees by position, the first ten and how many more: a sample may have thousands.
std::string treeList(const std::vector<std::size_t>& trees) {
  constexpr std::size_t kListed = 10;
  std::string text;
  for (std::size_t i = 0; i < trees.size() && i < kListed; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(trees[i]);
  }
  if (trees.size() > kListed) {
    text += " and " + std::to_string(trees.size() - kListed) + " more";
  }
  return text;
}

// The model of evolution's parameter over the trees that identified it, and those that did not.
void printEvolutionSpread(std::ostream& out, const EvolutionSpread& e, std::size_t trees) {
  const std::string label = std::string("  ") + evolutionParameterName(e.model) + " (" +
                            std::to_string(e.identified) + " of " + std::to_string(trees) +
                            (trees == 1 ? " tree)" : " trees)");
  if (e.estimate) {
    printSpreadRow(out, label, *e.estimate, 4);
  } else {
    line()
        .cell(label, 28, Align::kLeft, Overflow::kTouch)
        .text("  not identified on any tree")
        .printTo(out);
  }
}

void printSpreads(Console& console, const PooledSample& p, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  TABLE 2. Spread of the fit statistics over the trees.\n";
  console.printIndentedRule(2, 70, boxRules);
  line()
      .cell("  Statistic", 28, Align::kLeft)
      .cell("mean", 10, Align::kRight)
      .cell("median", 10, Align::kRight)
      .cell("2.5%", 10, Align::kRight)
      .cell("97.5%", 10, Align::kRight)
      .printTo(out);
  console.printIndentedRule(2, 70, boxRules);
  printSpreadRow(out, "  Q between groups", p.between);
  printSpreadRow(out, "  Q within groups", p.within);
  for (const SpreadRow& g : p.groups) {
    printSpreadRow(out, "    Q within group " + g.label, g.spread);
  }
  printSpreadRow(out, "  Q total", p.total);
  printSpreadRow(out, "  Q between, random-effects", p.randomBetween);
  printSpreadRow(out, "  AIC, fixed-effects", p.aicFixed);
  printSpreadRow(out, "  AIC, random-effects", p.aicRandom);
  printSpreadRow(out, "  -2(likelihood), fixed", p.devianceFixed);
  printSpreadRow(out, "  -2(likelihood), random", p.devianceRandom);
  if (p.multilevel) {
    const Glyphs& g = console.glyphs();
    for (const SpreadRow& c : p.components) {
      printSpreadRow(out, "  " + g.sigma + g.squared + " " + c.label, c.spread, 4);
    }
    printSpreadRow(out, "  AIC, multilevel", p.multilevelAic);
    printSpreadRow(out, "  -2(likelihood), multilevel", p.multilevelDeviance);
    printSpreadRow(out, "  Q_E, multilevel", p.multilevelQe);
    if (p.evolution) {
      printEvolutionSpread(out, *p.evolution, p.trees);
    }
  }
  console.printIndentedRule(2, 70, boxRules);
  if (p.multilevel) {
    out << "  Note. AIC and -2(likelihood) of the phylogenetic model of section B and of the\n"
        << "  multilevel model of section D; 2.5% and 97.5% are quantiles over the trees.\n\n";
  } else {
    out << "  Note. AIC and -2(likelihood) of the phylogenetic model; 2.5% and 97.5%\n"
        << "  are quantiles over the trees.\n\n";
  }
  if (p.evolution && !p.evolution->notIdentified.empty()) {
    out << "  " << evolutionParameterName(p.evolution->model)
        << " not identified (a flat profile; the fit is Brownian motion's) on\n  "
        << (p.evolution->notIdentified.size() == 1 ? "tree " : "trees ")
        << treeList(p.evolution->notIdentified) << ".\n\n";
  }
  if (!p.scaleDiverged.empty()) {
    out << "  The scale coefficients diverged on "
        << (p.scaleDiverged.size() == 1 ? "tree " : "trees ") << treeList(p.scaleDiverged)
        << ".\n\n";
  }
}

}  // namespace

void printSectionE(Console& console, const PooledSample& pooled, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n\nRESULTS SECTION E. Phylogenetic uncertainty (" << pooled.trees
      << (pooled.trees == 1 ? " tree" : " trees") << ").\n";
  console.printRule(80, boxRules);
  printPooled(console, pooled, boxRules);
  printSpreads(console, pooled, boxRules);
}

}  // namespace sylvara
