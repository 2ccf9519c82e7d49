#include "outputs/section_d_bias_tables.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>

#include "outputs/format/console.h"
#include "outputs/format/number_text.h"
#include "outputs/format/table_line.h"
#include "outputs/format/utf8_text.h"

namespace sylvara {

namespace {

constexpr int kRuleWidth = 76;

// A table row: four blanks of margin, then the columns, whose widths count the characters of
// the names.
TableLine row() { return TableLine("    "); }

// How many rows of each refit list the console shows.
constexpr std::size_t kShown = 10;
// The refit tables' name column: 28 characters of a name and a blank.
constexpr int kNameWidth = 29;

// Where each character of `text` starts: a well-formed UTF-8 sequence is one character, any
// other byte one of its own (decodeText's reading), so a cut never splits a character.
std::vector<std::size_t> characterStarts(const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    char32_t cp = 0;
    i += std::max<std::size_t>(1, utf8SequenceLength(text, i, cp));
  }
  return starts;
}

// `text` in at most `width` characters: whole, or cut from the middle with "..." keeping
// `tail` characters of its end (a record's line number, a clade's last tip) and its start.
std::string shortened(const std::string& text, std::size_t width, std::size_t tail) {
  const std::vector<std::size_t> starts = characterStarts(text);
  if (starts.size() <= width) {
    return text;
  }
  tail = std::min(tail, width - 3);
  const std::size_t head = width - 3 - tail;
  return text.substr(0, starts[head]) + "..." + text.substr(starts[starts.size() - tail]);
}

// The names of `rows` in at most `width` characters each, cut from the middle; where two cut
// names read the same, both keep their ends only, which is where names of records and clades
// differ.
std::vector<std::string> shownNames(const std::vector<std::string>& names, std::size_t width) {
  std::vector<std::string> shown;
  for (const std::string& name : names) {
    shown.push_back(shortened(name, width, (width - 3) - (width - 3) / 2));
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      if (shown[i] == shown[j] && names[i] != names[j]) {
        shown[i] = shortened(names[i], width, width - 3);
        shown[j] = shortened(names[j], width, width - 3);
      }
    }
  }
  return shown;
}

// The refits that could not be made, by name after the table: up to kShown, then how many more.
void printNotEstimable(std::ostream& out, const std::vector<LeftOut>& rows) {
  std::vector<std::string> names;
  std::size_t more = 0;
  for (const LeftOut& r : rows) {
    if (!r.estimable) {
      if (names.size() < kShown) {
        names.push_back(shortened(r.name, 70, 35));
      } else {
        ++more;
      }
    }
  }
  if (names.empty()) {
    return;
  }
  if (more > 0) {
    names.push_back("and " + std::to_string(more) + " more");
  }
  // Whole names, filled into lines of at most 78 characters.
  std::string line = "    Not estimable:";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string item = names[i] + (i + 1 < names.size() ? ";" : ".");
    if (textColumns(line) + 1 + textColumns(item) > 78) {
      out << line << '\n';
      line = "     ";
    }
    line += " " + item;
  }
  out << line << '\n';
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
      .cell("Left out", kNameWidth, Align::kLeft)
      .cell("Effects", 8, Align::kRight)
      .cell("Mean", 9, Align::kRight)
      .cell("Change", 9, Align::kRight)
      .cell("s2(phylo)", 10, Align::kRight)
      .cell("Change", 9, Align::kRight)
      .printTo(out);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  const std::vector<std::size_t> shownRows = mostInfluential(rows, kShown);
  std::vector<std::string> names;
  for (std::size_t j : shownRows) {
    names.push_back(rows[j].name);
  }
  names = shownNames(names, kNameWidth - 1);
  for (std::size_t k = 0; k < shownRows.size(); ++k) {
    const LeftOut& r = rows[shownRows[k]];
    TableLine line = row();
    line.cell(names[k], kNameWidth, Align::kLeft).cell(std::to_string(r.effects), 8, Align::kRight);
    if (r.estimable) {
      line.figure(r.estimate, 9, 4)
          .figure(r.deltaEstimate, 9, 4)
          .figure(r.sigma2Phylogeny, 10, 4)
          .figure(r.deltaSigma2, 9, 4);
    } else {
      line.text("  not estimable");
    }
    line.printTo(out);
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
  printNotEstimable(out, rows);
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
    std::vector<std::string> names;
    for (std::size_t i : order) {
      names.push_back(effectNames[i]);
    }
    names = shownNames(names, 56);
    for (std::size_t k = 0; k < order.size(); ++k) {
      row()
          .cell(names[k], 57, Align::kLeft)
          .figure(refits.cooksDistance[order[k]], 10, 4)
          .printTo(out);
    }
    console.printIndentedRule(2, kRuleWidth, boxRules);
  }
  console.out() << '\n';
}

// The fail-safe number's room: a number of 10^300 studies (variances of 1e-300) in exponent form.
constexpr int kFailSafeWidth = 12;

void printSectionABias(Console& console, const EggerRegression* egger,
                       const FailSafeNumber& failSafe, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  Tests of publication bias.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  const auto line = [&out](const std::string& label, const std::string& figures) {
    row().cell(label, 50, Align::kLeft).text(figures).printTo(out);
  };
  if (egger) {
    line("Egger's regression: slope of the standard error",
         fixedText(egger->slope, 4) + " (SE " + fixedText(egger->se, 4) + ")");
    line("", "t = " + fixedText(egger->t, 2) + ", df " + std::to_string(egger->df) +
                 ", p = " + fixedText(egger->p, 4));
  }
  line("Rosenberg's fail-safe number",
       tableText(failSafe.number, kFailSafeWidth, 0) + " (Z = " + fixedText(failSafe.z, 2) + ")");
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
  if (bias.egger) {
    slope("Egger: slope of the standard error", *bias.egger);
  }
  if (bias.timeLag) {
    slope("Time-lag: slope of the year", *bias.timeLag);
  }
  if (bias.petPeese) {
    row()
        .cell(bias.petPeese->method + "-adjusted mean", 36, Align::kLeft)
        .cell(fixedText(bias.petPeese->estimate, 4), 10, Align::kLeft)
        .text("SE " + fixedText(bias.petPeese->se, 4))
        .printTo(out);
    out << "      (PEESE when PET's intercept differs from 0 at p < 0.05; PET's p = "
        << fixedText(bias.petPeese->petP, 4) << ")\n";
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

}  // namespace sylvara
