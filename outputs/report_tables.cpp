#include "outputs/report_tables.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "outputs/format/console.h"
#include "outputs/format/number_text.h"
#include "phylogeny/quoted_text.h"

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

// One report line built left to right. A number whose text fills or exceeds its field is
// written after one blank so that it never touches the item before it.
class Line {
 public:
  explicit Line(std::string start = "  ") : text_(std::move(start)) {}

  Line& text(const std::string& piece) {
    text_ += piece;
    return *this;
  }
  Line& padded(const std::string& piece, int width) {
    if (static_cast<int>(piece.size()) < width) {
      text_.append(width - piece.size(), ' ');
    }
    text_ += piece;
    return *this;
  }
  Line& number(const std::string& piece, int width) {
    if (static_cast<int>(piece.size()) >= width) {
      text_ += ' ';
    }
    return padded(piece, width);
  }
  Line& real(double value, int width, int decimals) {
    return number(tableText(value, width, decimals), width);
  }
  Line& integer(long value, int width) { return number(std::to_string(value), width); }
  Line& test(const ChiSquareTest& t, int dfWidth, int pWidth) {
    return integer(t.df, dfWidth).number(probability(t.p), pWidth);
  }
  // A group label of several characters narrows the field after it by the extra characters.
  Line& label(const std::string& groupLabel, int* nextWidth) {
    const std::string shown = printableLabel(groupLabel);
    *nextWidth -= static_cast<int>(shown.size()) - 1;
    return text(shown);
  }
  void printTo(std::ostream& out) const { out << text_ << '\n'; }

 private:
  std::string text_;
};

void printHeterogeneity(Console& console, const AnalysisResult& r, bool boxRules, bool adjusted) {
  std::ostream& out = console.out();
  const int width = adjusted ? 57 : 42;
  out << "  TABLE 1. Summary of fit statistics.\n";
  console.printIndentedRule(2, width, boxRules);
  if (adjusted) {
    Line().text(std::string(43, ' ') + "Adjusted via").printTo(out);
    Line().text(std::string(43, ' ') + "# polytomies").printTo(out);
    console.printIndentedRule(44, 15, boxRules);
  }
  Line heading;
  heading.text("  Source").padded("Q", 17).padded("df", 7).padded("p", 5);
  if (adjusted) {
    heading.padded("df", 9).padded("p", 5);
  }
  heading.printTo(out);
  console.printIndentedRule(2, width, boxRules);

  Line().padded("Between groups  ", 18).real(r.between.q, 9, 2).test(r.between, 5, 8).printTo(out);
  Line within;
  within.padded("Within groups   ", 18).real(r.within.q, 9, 2).test(r.within, 5, 8);
  if (adjusted && r.withinAdjusted) {
    within.test(*r.withinAdjusted, 6, 8);
  }
  within.printTo(out);
  for (const GroupHeterogeneity& group : r.groups) {
    int qWidth = 9;
    Line row;
    row.padded("Within group ", 17).label(group.label, &qWidth);
    row.real(group.test.q, qWidth, 2).test(group.test, 5, 8);
    if (adjusted && group.adjusted) {
      row.test(*group.adjusted, 6, 8);
    }
    row.printTo(out);
  }
  Line().padded("Total           ", 18).real(r.total, 9, 2).printTo(out);
  Line().printTo(out);
  Line().padded("Between groups  ", 18).printTo(out);
  Line()
      .padded("random-effects", 18)
      .real(r.betweenRandom.q, 9, 2)
      .test(r.betweenRandom, 5, 8)
      .printTo(out);
  console.printIndentedRule(2, width, boxRules);
  out << '\n';
}

void printPooledRow(std::ostream& out, const PooledRow& row) {
  Line line;
  if (row.label.empty()) {
    line.padded("  All studies", 13).integer(row.count, 5);
  } else {
    int countWidth = 7;
    line.padded("  Group ", 10).label(row.label, &countWidth).integer(row.count, countWidth);
  }
  line.real(row.estimate.mean, 9, 3).real(row.estimate.variance, 9, 4);
  line.padded("(", 5).text(tableText(row.lower(), kFigureWidth, 3) + "," +
                           tableText(row.upper(), kFigureWidth, 3) + ")");
  line.real(row.estimate.zSquared, 8, 2).test(row.zTest, 5, 9);
  line.printTo(out);
}

void printPooled(Console& console, const AnalysisResult& r, bool boxRules) {
  std::ostream& out = console.out();
  const Glyphs& g = console.glyphs();
  const std::string sigmaSquared = g.sigma + g.squared;
  out << "\n\n  TABLE 2. Summary of pooled effect sizes (" << g.delta << ") and variances ("
      << sigmaSquared << ").\n";
  console.printIndentedRule(2, 75, boxRules);
  Line().text(std::string(59, ' ') + "Is non-zero?").printTo(out);
  console.printIndentedRule(57, 20, boxRules);
  Line()
      .text("  Group          k      " + g.delta + "       " + sigmaSquared +
            "         95%CI          Z     df     p")
      .printTo(out);
  console.printIndentedRule(2, 75, boxRules);
  Line().padded("Fixed-effects", 13).printTo(out);
  out << '\n';
  printPooledRow(out, r.fixedAll);
  for (const PooledRow& row : r.fixedGroups) {
    printPooledRow(out, row);
  }
  out << '\n';
  Line()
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
  Line()
      .padded(label, 30)
      .real(fit.aicFixed, 9, 2)
      .real(fit.aicRandom, 9, 2)
      .text("  ")
      .real(fit.devianceFixed, 9, 2)
      .real(fit.devianceRandom, 9, 2)
      .printTo(out);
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
  Line().text("  Meta-analysis").padded("AIC", 28).padded("-2(likelihood)", 25).printTo(out);
  console.printIndentedRuleSegment(35, 18, boxRules);
  console.printIndentedRule(2, 17, boxRules);
  Line()
      .text(std::string(15, ' '))
      .padded("fixed    random", 34)
      .text("     ")
      .padded("fixed    random", 15)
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
