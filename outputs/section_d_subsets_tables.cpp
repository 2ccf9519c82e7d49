#include "outputs/section_d_subsets_tables.h"

#include <algorithm>
#include <ostream>
#include <string>

#include "outputs/format/console.h"
#include "outputs/format/number_text.h"
#include "outputs/format/table_line.h"

namespace sylvara {

namespace {

constexpr int kRuleWidth = 76;
constexpr int kNameWidth = 29;

TableLine row() { return TableLine("    "); }

// `name` whole when it leaves a blank in the name column, else cut to end in "...".
std::string fittedName(std::string name) {
  if (textColumns(name) >= kNameWidth) {
    while (!name.empty() && textColumns(name) > kNameWidth - 4) {
      name.pop_back();
      // Never leave half of a UTF-8 character behind.
      while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) {
        name.pop_back();
      }
      if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) {
        name.pop_back();
      }
    }
    name += "...";
  }
  return name;
}

// "intercept only", or the model's terms joined by " + ".
std::string modelLabel(const AllSubsets& subsets, const SubsetModel& m) {
  std::string name;
  for (std::size_t t : m.terms) {
    name += (name.empty() ? "" : " + ") + subsets.termNames[t];
  }
  return fittedName(name.empty() ? "intercept only" : name);
}

void printModels(Console& console, const AllSubsets& subsets, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  Models of every subset of the moderators";
  if (subsets.maxTerms < subsets.termNames.size()) {
    out << " of at most " << subsets.maxTerms << (subsets.maxTerms == 1 ? " term" : " terms");
  }
  out << " (ML, n = " << subsets.effects << "), by AICc.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  row()
      .cell("Model", kNameWidth, Align::kLeft)
      .cell("k", 4, Align::kRight)
      .cell("logLik", 12, Align::kRight)
      .cell("AICc", 11, Align::kRight)
      .cell("dAICc", 9, Align::kRight)
      .cell("Weight", 8, Align::kRight)
      .printTo(out);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  const std::size_t shown = std::min(kShownSubsetModels, subsets.models.size());
  for (std::size_t m = 0; m < shown; ++m) {
    const SubsetModel& model = subsets.models[m];
    TableLine line = row();
    line.cell(modelLabel(subsets, model), kNameWidth, Align::kLeft)
        .cell(std::to_string(model.parameters), 4, Align::kRight);
    if (model.fitted) {
      line.figure(model.logLik, 12, 4)
          .figure(model.aicc, 11, 4)
          .figure(model.deltaAicc, 9, 4)
          .figure(model.weight, 8, 4);
    } else {
      line.text("  did not converge");
    }
    line.printTo(out);
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
  if (shown < subsets.models.size()) {
    const std::size_t more = subsets.models.size() - shown;
    out << "    and " << more << " more model" << (more == 1 ? "" : "s")
        << ", listed with these in the JSON and CSV outputs.\n";
  }
}

void printTerms(Console& console, const AllSubsets& subsets, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  Model-averaged coefficients (Burnham & Anderson 2002): over the models\n"
         "  that hold each term, their weights renormalised, with the unconditional SE;\n"
         "  and over every model, the coefficient 0 where a model lacks its term.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  row()
      .cell("Coefficient", kNameWidth, Align::kLeft)
      .cell("Weight", 7, Align::kRight)
      .cell("Estimate", 10, Align::kRight)
      .cell("SE", 10, Align::kRight)
      .cell("Full est.", 10, Align::kRight)
      .cell("Full SE", 9, Align::kRight)
      .printTo(out);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  for (const AveragedTerm& term : subsets.terms) {
    for (const AveragedCoefficient& c : term.coefficients) {
      row()
          .cell(fittedName(c.name), kNameWidth, Align::kLeft)
          .figure(term.weight, 7, 3)
          .figure(c.average.estimate, 10, 4)
          .figure(c.average.se, 10, 4)
          .figure(c.average.fullEstimate, 10, 4)
          .figure(c.average.fullSe, 9, 4)
          .printTo(out);
    }
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
}

}  // namespace

void printSectionDAllSubsets(Console& console, const AllSubsets& subsets, bool boxRules) {
  printModels(console, subsets, boxRules);
  printTerms(console, subsets, boxRules);
  for (const std::string& notice : subsets.notices) {
    console.printNotice(notice, "Model left out");
  }
  console.out() << '\n';
}

}  // namespace sylvara
