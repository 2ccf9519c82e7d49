#include "outputs/report_tables.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "base/quoted_text.h"
#include "outputs/format/console.h"
#include "outputs/format/number_text.h"
#include "outputs/format/table_line.h"

namespace sylvara {

namespace {

// The figures without a column of their own (the interval's bounds, τ² in a heading) are
// written as a column of the pooled effect's width would hold them.
constexpr int kFigureWidth = 9;

// p at single precision, to four decimals: the tables' convention (the data outputs carry the
// full double).
std::string probability(const std::optional<double>& p) {
  return p ? fixedText(static_cast<double>(static_cast<float>(*p)), 4) : "-";
}

// A group label with its control bytes written as \xNN, as the messages write names: a label
// is printed whole, and an escape sequence in it must not reach the terminal.
std::string printableLabel(const std::string& label) {
  const std::string quoted = quotedText(label);
  return quoted.substr(1, quoted.size() - 2);
}

// A report line: two blanks of margin, then the columns.
TableLine line() { return TableLine("  "); }

// A figure with up to seven significant digits even past its column (tableText): two models'
// AICs for 10^6 studies differ only in their last digits, and a Z of 10^4 is common. The
// pooled rows' intervals have no fixed width, so their columns move anyway.
TableLine& wholeFigure(TableLine& row, double x, int width, int decimals) {
  return row.cell(tableText(x, width, decimals), width, Align::kRight);
}

TableLine& integer(TableLine& row, long value, int width) {
  return row.cell(std::to_string(value), width, Align::kRight);
}

// A test's df and p in their columns.
TableLine& test(TableLine& row, const ChiSquareTest& t, int dfWidth, int pWidth) {
  return integer(row, t.df, dfWidth).cell(probability(t.p), pWidth, Align::kRight);
}

// A group label, whole; one of several characters narrows the field after it by the extra
// characters.
TableLine& label(TableLine& row, const std::string& groupLabel, int* nextWidth) {
  const std::string shown = printableLabel(groupLabel);
  *nextWidth -= static_cast<int>(shown.size()) - 1;
  return row.text(shown);
}

void printHeterogeneity(Console& console, const AnalysisResult& r, bool boxRules, bool adjusted) {
  std::ostream& out = console.out();
  const int width = adjusted ? 57 : 42;
  out << "  TABLE 1. Summary of fit statistics.\n";
  console.printIndentedRule(2, width, boxRules);
  if (adjusted) {
    line().text(std::string(43, ' ') + "Adjusted via").printTo(out);
    line().text(std::string(43, ' ') + "# polytomies").printTo(out);
    console.printIndentedRule(44, 15, boxRules);
  }
  TableLine heading = line();
  heading.text("  Source").cell("Q", 17, Align::kRight).cell("df", 7, Align::kRight);
  heading.cell("p", 5, Align::kRight);
  if (adjusted) {
    heading.cell("df", 9, Align::kRight).cell("p", 5, Align::kRight);
  }
  heading.printTo(out);
  console.printIndentedRule(2, width, boxRules);

  TableLine between = line();
  test(between.cell("Between groups  ", 18, Align::kRight).figure(r.between.q, 9, 2), r.between, 5,
       8);
  between.printTo(out);
  TableLine within = line();
  test(within.cell("Within groups   ", 18, Align::kRight).figure(r.within.q, 9, 2), r.within, 5, 8);
  if (adjusted && r.withinAdjusted) {
    test(within, *r.withinAdjusted, 6, 8);
  }
  within.printTo(out);
  for (const GroupHeterogeneity& group : r.groups) {
    int qWidth = 9;
    TableLine row = line();
    label(row.cell("Within group ", 17, Align::kRight), group.label, &qWidth);
    test(row.figure(group.test.q, qWidth, 2), group.test, 5, 8);
    if (adjusted && group.adjusted) {
      test(row, *group.adjusted, 6, 8);
    }
    row.printTo(out);
  }
  line().cell("Total           ", 18, Align::kRight).figure(r.total, 9, 2).printTo(out);
  line().printTo(out);
  line().cell("Between groups  ", 18, Align::kRight).printTo(out);
  TableLine random = line();
  random.cell("random-effects", 18, Align::kRight).figure(r.betweenRandom.q, 9, 2);
  test(random, r.betweenRandom, 5, 8).printTo(out);
  console.printIndentedRule(2, width, boxRules);
  out << '\n';
}

void printPooledRow(std::ostream& out, const PooledRow& pooled) {
  TableLine row = line();
  if (pooled.label.empty()) {
    integer(row.text("  All studies"), pooled.count, 5);
  } else {
    int countWidth = 7;
    label(row.cell("  Group ", 10, Align::kRight), pooled.label, &countWidth);
    integer(row, pooled.count, countWidth);
  }
  wholeFigure(wholeFigure(row, pooled.estimate.mean, 9, 3), pooled.estimate.variance, 9, 4);
  row.cell("(", 5, Align::kRight)
      .text(tableText(pooled.lower(), kFigureWidth, 3) + "," +
            tableText(pooled.upper(), kFigureWidth, 3) + ")");
  test(wholeFigure(row, pooled.estimate.zSquared, 8, 2), pooled.zTest, 5, 9).printTo(out);
}

void printPooled(Console& console, const AnalysisResult& r, bool boxRules) {
  std::ostream& out = console.out();
  const Glyphs& g = console.glyphs();
  const std::string sigmaSquared = g.sigma + g.squared;
  out << "\n\n  TABLE 2. Summary of pooled effect sizes (" << g.delta << ") and variances ("
      << sigmaSquared << ").\n";
  console.printIndentedRule(2, 75, boxRules);
  line().text(std::string(59, ' ') + "Is non-zero?").printTo(out);
  console.printIndentedRule(57, 20, boxRules);
  line()
      .text("  Group          k      " + g.delta + "       " + sigmaSquared +
            "         95%CI          Z     df     p")
      .printTo(out);
  console.printIndentedRule(2, 75, boxRules);
  line().text("Fixed-effects").printTo(out);
  out << '\n';
  printPooledRow(out, r.fixedAll);
  for (const PooledRow& row : r.fixedGroups) {
    printPooledRow(out, row);
  }
  out << '\n';
  line()
      .text("Random-effects (between-study " + sigmaSquared + "=" +
            tableText(r.tau2, kFigureWidth, 5) + ")")
      .printTo(out);
  out << '\n';
  printPooledRow(out, r.randomAll);
  for (const PooledRow& row : r.randomGroups) {
    printPooledRow(out, row);
  }
  console.printIndentedRule(2, 75, boxRules);
  out << '\n';
}

// Why a model's section C figures are undefined, for a notice; empty when all are numbers.
// An AIC of −∞ comes from ln 0: the within-groups Q is 0, and the likelihood's variance
// Q_T/(k − 1) is 0 as well when every study has the same effect.
std::string undefinedFigures(const std::string& model, const ModelFit& fit) {
  const bool aic = !std::isfinite(fit.aicFixed) || !std::isfinite(fit.aicRandom);
  const bool likelihood = !std::isfinite(fit.devianceFixed) || !std::isfinite(fit.devianceRandom);
  if (!aic && !likelihood) {
    return "";
  }
  const std::string figures = aic && likelihood ? "AIC and likelihood are"
                              : aic             ? "AIC is"
                                                : "likelihood is";
  constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
  if (fit.aicFixed == kMinusInfinity || fit.aicRandom == kMinusInfinity) {
    return "section C: the " + model +
           " model fits the data exactly (within-groups Q = 0), so its " + figures + " undefined";
  }
  return "section C: the " + model + " model's " + figures + " not finite numbers";
}

void printModelRow(std::ostream& out, const std::string& label, const ModelFit& fit) {
  TableLine row = line();
  row.cell(label, 30, Align::kRight);
  wholeFigure(wholeFigure(row, fit.aicFixed, 9, 2), fit.aicRandom, 9, 2).text("  ");
  wholeFigure(wholeFigure(row, fit.devianceFixed, 9, 2), fit.devianceRandom, 9, 2).printTo(out);
}

}  // namespace

void printTraditionalTables(Console& console, const AnalysisResult& result, bool boxRules) {
  printHeterogeneity(console, result, boxRules, false);
  printPooled(console, result, boxRules);
}

void printPhylogeneticTables(Console& console, const AnalysisResult& result, bool boxRules) {
  for (int i = 0; i < result.polyLines; ++i) {
    console.out() << "poly\n";
  }
  printHeterogeneity(console, result, boxRules, true);
  printPooled(console, result, boxRules);
}

void printModelComparison(Console& console, const ModelComparison& comparison, bool boxRules) {
  std::ostream& out = console.out();
  out << "  TABLE 1. Summary of model fit.\n";
  console.printIndentedRule(2, 70, boxRules);
  line()
      .text("  Meta-analysis")
      .cell("AIC", 28, Align::kRight)
      .cell("-2(likelihood)", 25, Align::kRight)
      .printTo(out);
  console.printIndentedRuleSegment(35, 18, boxRules);
  console.printIndentedRule(2, 17, boxRules);
  line()
      .text(std::string(15, ' '))
      .cell("fixed    random", 34, Align::kRight)
      .text("     fixed    random")
      .printTo(out);
  console.printIndentedRule(2, 70, boxRules);
  printModelRow(out, "Traditional" + std::string(17, ' '), comparison.traditional);
  printModelRow(out, "Phylogenetically-independent", comparison.phylogenetic);
  console.printIndentedRule(2, 70, boxRules);
  out << "  Note. Lowest AIC is best fit.\n\n";
  for (const auto& [model, fit] :
       {std::pair{"traditional", comparison.traditional},
        std::pair{"phylogenetically-independent", comparison.phylogenetic}}) {
    const std::string why = undefinedFigures(model, fit);
    if (!why.empty()) {
      console.printNotice(why, "Shown as \"-\"");
    }
  }
}

}  // namespace sylvara
