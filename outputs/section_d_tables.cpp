#include "outputs/section_d_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "outputs/format/console.h"

namespace sylvara {

namespace {

constexpr int kRuleWidth = 76;

std::string fixed(double value, int decimals) {
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string percent(double share) { return fixed(100.0 * share, 2) + "%"; }

// Columns the text takes on the console: every byte but UTF-8's continuation bytes (a code
// page 437 glyph is one byte, its UTF-8 form two).
int columns(const std::string& text) {
  int n = 0;
  for (const char c : text) {
    n += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
  }
  return n;
}

// `text` right-aligned in `width` columns, after at least one blank when it fills them.
std::string right(const std::string& text, int width) {
  const int size = columns(text);
  return std::string(static_cast<std::size_t>(size >= width ? 1 : width - size), ' ') + text;
}

std::string left(const std::string& text, int width) {
  const int size = columns(text);
  return text + std::string(static_cast<std::size_t>(size >= width ? 1 : width - size), ' ');
}

// Words filled into lines of at most 78 columns, each starting with `indent` blanks.
void printWrapped(std::ostream& out, const std::string& text, int indent) {
  const std::size_t limit = 78;
  const std::string margin(static_cast<std::size_t>(indent), ' ');
  std::string line = margin;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string word = text.substr(i, end - i);
    if (line.size() > margin.size() &&
        static_cast<std::size_t>(columns(line) + 1 + columns(word)) > limit) {
      out << line << '\n';
      line = margin;
    }
    line += (line.size() > margin.size() ? " " : "") + word;
    i = end + 1;
  }
  out << line << '\n';
}

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string pValue(double p) { return fixed(p, 4); }

void printSummary(std::ostream& out, const MultilevelResult& r) {
  std::string text =
      count(r.effects, "effect", "effects") + " of " + count(r.species, "species", "species");
  if (r.studies > 0) {
    text += " in " + count(r.studies, "study", "studies");
  }
  text += ". Levels fitted:";
  for (std::size_t i = 0; i < r.components.size(); ++i) {
    text += (i == 0 ? " " : ", ") + r.components[i].name;
  }
  text += ".";
  if (r.dense) {
    text += " Covariance: the dense k x k matrix.";
  } else if (r.spanningStudies > 0) {
    text += " Covariance: through the tree, with " + count(r.spanningStudies, "study", "studies") +
            " spanning several species added by Woodbury's identity.";
  } else {
    text += " Covariance: through the tree.";
  }
  printWrapped(out, text, 2);
  out << '\n';
}

void printComponents(Console& console, const MultilevelResult& r, bool boxRules) {
  std::ostream& out = console.out();
  const Glyphs& g = console.glyphs();
  const std::string s2 = g.sigma + g.squared;
  out << "  TABLE 1. Variance components.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << "    " << left("Level", 12) << right(s2, 10) << "  " << left("95% CI (profile)", 24)
      << right("Levels", 8) << right("I" + g.squared, 10) << '\n';
  console.printIndentedRule(2, kRuleWidth, boxRules);
  double total = 0.0;
  for (const VarianceComponent& c : r.components) {
    total += c.sigma2;
    std::string interval = "-";
    if (c.ciLower && c.ciUpper) {
      interval = "(" + fixed(*c.ciLower, 5) + "," + fixed(*c.ciUpper, 5) + ")";
    }
    out << "    " << left(capitalised(c.name), 12) << right(fixed(c.sigma2, 5), 10) << "  "
        << left(interval, 24) << right(std::to_string(c.levels), 8) << right(percent(c.i2), 10)
        << '\n';
  }
  out << "    " << left("Total", 12) << right(fixed(total, 5), 10) << std::string(34, ' ')
      << right(percent(r.i2Total), 10) << '\n';
  out << '\n';
  out << "    Typical sampling variance s" << g.squared << " = " << fixed(r.typicalVariance, 5)
      << '\n';
  out << "    Phylogenetic signal H" << g.squared << " = " << s2 << "(phylogeny)/(" << s2
      << "(phylogeny)+" << s2
      << "(species)) = " << (r.h2Phylogeny ? fixed(*r.h2Phylogeny, 4) : std::string("-")) << '\n';
  out << "    Test of " << s2 << "(phylogeny) = 0: LRT = " << fixed(r.lrtPhylogeny, 2)
      << ", p = " << pValue(r.lrtPhylogenyP) << '\n';
  out << "      (p from the 50:50 mixture of chi-square(0) and chi-square(1))\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

void printCoefficients(Console& console, const MultilevelResult& r, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  TABLE 2. Fixed effects.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  // Moderators' names may be longer than the groups' labels: the column widens to the longest.
  int nameWidth = 18;
  for (const MultilevelCoefficient& c : r.coefficients) {
    nameWidth = std::max(nameWidth, columns(c.name) + 2);
  }
  out << "    " << left("Coefficient", nameWidth) << right("Estimate", 10) << right("SE", 10)
      << right("95%CI", 15) << "    " << right("Z", 9) << right("p", 8) << '\n';
  console.printIndentedRule(2, kRuleWidth, boxRules);
  for (const MultilevelCoefficient& c : r.coefficients) {
    // A moderator keeps its column's own spelling.
    const std::string name = r.moderated ? c.name : capitalised(c.name);
    out << "    " << left(name, nameWidth) << right(fixed(c.estimate, 3), 10)
        << right(fixed(c.se, 4), 10)
        << right("(" + fixed(c.lower, 3) + "," + fixed(c.upper, 3) + ")", 19)
        << right(fixed(c.z, 2), 9) << right(pValue(c.p), 8) << '\n';
  }
  if (r.predictionLower && r.predictionUpper) {
    out << '\n'
        << "    95% prediction interval of the overall mean: (" << fixed(*r.predictionLower, 3)
        << "," << fixed(*r.predictionUpper, 3) << ")\n";
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

void printFit(Console& console, const MultilevelResult& r, bool boxRules) {
  std::ostream& out = console.out();
  const auto row = [&out](const std::string& label, const std::string& value) {
    out << "    " << left(label, 36) << right(value, 12) << '\n';
  };
  out << "\n  TABLE 3. Summary of model fit.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << "    " << left("Residual heterogeneity Q_E", 36) << right(fixed(r.qe, 2), 12)
      << right("df " + std::to_string(r.qeDf), 11)
      << right("p " + (r.qeP ? pValue(*r.qeP) : std::string("-")), 10) << '\n';
  if (r.qm) {
    out << "    " << left(r.moderated ? "Moderators (Wald) Q_M" : "Between groups (Wald) Q_M", 36)
        << right(fixed(*r.qm, 2), 12) << right("df " + std::to_string(r.qmDf), 11)
        << right("p " + (r.qmP ? pValue(*r.qmP) : std::string("-")), 10) << '\n';
  }
  for (const ModeratorTest& t : r.moderatorTests) {
    out << "    " << left("  Q_M of " + t.name, 36) << right(fixed(t.qm, 2), 12)
        << right("df " + std::to_string(t.df), 11) << right("p " + pValue(t.p), 10) << '\n';
  }
  if (r.r2Marginal) {
    row("Marginal R" + console.glyphs().squared + " (moderators)", fixed(*r.r2Marginal, 4));
  }
  const char* kind = r.method == Estimation::kReml ? "Restricted log-likelihood" : "Log-likelihood";
  row(kind, fixed(r.logLik, 4));
  row("Deviance (-2 log-likelihood)", fixed(r.deviance, 4));
  row("AIC", fixed(r.aic, 4));
  row("BIC", fixed(r.bic, 4));
  row("AICc", fixed(r.aicc, 4));
  row("Iterations (likelihood evaluations)", std::to_string(r.iterations));
  console.printIndentedRule(2, kRuleWidth, boxRules);
  printWrapped(out,
               "Note. The phylogeny as a random effect: Hadfield & Nakagawa (2010) J. Evol. "
               "Biol. 23: 494-508. I" +
                   console.glyphs().squared +
                   " of each level and the typical sampling variance: Nakagawa & Santos (2012) "
                   "Evol. Ecol. 26: 1253-1274.",
               2);
  out << '\n';
}

}  // namespace

std::string sectionDHeading(Estimation method) {
  return std::string("RESULTS SECTION D. Phylogenetic multilevel meta-analysis (") +
         (method == Estimation::kReml ? "REML" : "ML") + ").";
}

void printMultilevelTables(Console& console, const MultilevelResult& result, bool boxRules) {
  printSummary(console.out(), result);
  printComponents(console, result, boxRules);
  printCoefficients(console, result, boxRules);
  printFit(console, result, boxRules);
}

}  // namespace sylvara
