#include "outputs/section_d_bias_tables.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>

#include "outputs/format/console.h"
#include "outputs/format/number_text.h"
#include "outputs/format/table_line.h"

namespace sylvara {

namespace {

constexpr int kRuleWidth = 76;

// A table row: four blanks of margin, then columns whose widths count the bytes of the names
// as they were read.
TableLine row() { return TableLine("    ", Measure::kBytes); }

// How many rows of each refit list the console shows.
constexpr std::size_t kShown = 10;

std::string shortened(const std::string& text, std::size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

void printRefits(Console& console, const char* title, const std::vector<LeftOut>& rows,
                 bool boxRules) {
  if (rows.empty()) {
    return;
  }
  std::ostream& out = console.out();
  std::size_t failed = 0;
  for (const LeftOut& r : rows) {
    failed += r.estimable ? 0 : 1;
  }
  out << "\n  " << title << " (" << rows.size() << " refits";
  if (failed > 0) {
    out << ", " << failed << " not estimable";
  }
  out << "; the " << std::min(kShown, rows.size()) << " that move the mean most).\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  row()
      .cell("Left out", 30, Align::kLeft)
      .cell("Effects", 8, Align::kLeft)
      .cell("Mean", 10, Align::kLeft)
      .cell("Change", 10, Align::kLeft)
      .cell("s2(phylo)", 10, Align::kLeft)
      .text("Change")
      .printTo(out);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  for (std::size_t j : mostInfluential(rows, kShown)) {
    const LeftOut& r = rows[j];
    TableLine line = row();
    line.cell(shortened(r.name, 29), 30, Align::kLeft)
        .cell(std::to_string(r.effects), 8, Align::kLeft);
    if (r.estimable) {
      line.cell(fixedText(r.estimate, 4), 10, Align::kLeft)
          .cell(fixedText(r.deltaEstimate, 4), 10, Align::kLeft)
          .cell(fixedText(r.sigma2Phylogeny, 4), 10, Align::kLeft)
          .text(fixedText(r.deltaSigma2, 4));
    } else {
      line.text("not estimable");
    }
    line.printTo(out);
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
}

}  // namespace

void printSectionDSensitivity(Console& console, const LeaveOneOut& refits,
                              const std::vector<std::string>& effectNames, bool boxRules) {
  printRefits(console, "Leave one species out", refits.species, boxRules);
  printRefits(console, "Leave one study out", refits.study, boxRules);
  if (refits.cladeSize > 0) {
    printRefits(console,
                ("Leave one clade of at least " + std::to_string(refits.cladeSize) + " species out")
                    .c_str(),
                refits.clade, boxRules);
  }
  if (!refits.cooksDistance.empty()) {
    std::ostream& out = console.out();
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < refits.cooksDistance.size(); ++i) {
      if (std::isfinite(refits.cooksDistance[i])) {
        order.push_back(i);
      }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return refits.cooksDistance[a] > refits.cooksDistance[b];
    });
    order.resize(std::min(kShown, order.size()));
    out << "\n  Cook's distance (" << refits.cooksDistance.size() << " refits; the largest "
        << order.size() << ").\n";
    console.printIndentedRule(2, kRuleWidth, boxRules);
    for (std::size_t i : order) {
      row()
          .cell(shortened(effectNames[i], 56), 58, Align::kLeft)
          .text(fixedText(refits.cooksDistance[i], 4))
          .printTo(out);
    }
    console.printIndentedRule(2, kRuleWidth, boxRules);
  }
  console.out() << '\n';
}

void printSectionABias(Console& console, const EggerRegression& egger,
                       const FailSafeNumber& failSafe, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  Tests of publication bias.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  const auto line = [&out](const std::string& label, const std::string& figures) {
    row().cell(label, 50, Align::kLeft).text(figures).printTo(out);
  };
  line("Egger's regression: slope of the standard error",
       fixedText(egger.slope, 4) + " (SE " + fixedText(egger.se, 4) + ")");
  line("", "t = " + fixedText(egger.t, 2) + ", df " + std::to_string(egger.df) +
               ", p = " + fixedText(egger.p, 4));
  line("Rosenberg's fail-safe number",
       fixedText(failSafe.number, 0) + " (Z = " + fixedText(failSafe.z, 2) + ")");
  console.printIndentedRule(2, kRuleWidth, boxRules);
}

void printSectionDBias(Console& console, const MultilevelBias& bias, bool boxRules) {
  std::ostream& out = console.out();
  const auto slope = [&out](const std::string& label, const SlopeTest& s) {
    row()
        .cell(label, 36, Align::kLeft)
        .cell(fixedText(s.slope, 4), 10, Align::kLeft)
        .text("SE ")
        .cell(fixedText(s.se, 4), 9, Align::kLeft)
        .text("p " + fixedText(s.p, 4))
        .printTo(out);
  };
  out << "\n  TABLE 4. Publication bias (Nakagawa et al. 2022).\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  slope("Egger: slope of the standard error", bias.egger);
  if (bias.timeLag) {
    slope("Time-lag: slope of the year", *bias.timeLag);
  }
  row()
      .cell(bias.petPeese.method + "-adjusted mean", 36, Align::kLeft)
      .cell(fixedText(bias.petPeese.estimate, 4), 10, Align::kLeft)
      .text("SE " + fixedText(bias.petPeese.se, 4))
      .printTo(out);
  out << "      (PEESE when PET's intercept differs from 0 at p < 0.05; PET's p = "
      << fixedText(bias.petPeese.petP, 4) << ")\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

}  // namespace sylvara
