#include "outputs/section_d_tables.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "outputs/format/console.h"
#include "outputs/format/number_text.h"
#include "outputs/format/table_line.h"

namespace sylvara {

namespace {

constexpr int kRuleWidth = 76;

// A coefficient of 1e-6 is small, not zero: its estimate, SE and interval say so.
constexpr SmallFigures kEstimate = SmallFigures::kExponent;

std::string percent(double share) { return fixedText(100.0 * share, 2) + "%"; }

// A table row: four blanks of margin, then the columns.
TableLine row() { return TableLine("    "); }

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
        static_cast<std::size_t>(textColumns(line) + 1 + textColumns(word)) > limit) {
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

std::string pValue(double p) { return fixedText(p, 4); }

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
  } else if (r.sparse) {
    text += " Covariance: one sparse system of the tree's nodes, the species and the studies, " +
            count(r.spanningStudies, "study", "studies") + " spanning several species among them.";
  } else if (r.spanningStudies > 0 && r.spanningBlocks > 0) {
    text += " Covariance: through the tree, with " + count(r.spanningStudies, "study", "studies") +
            " and " + count(r.spanningBlocks, "sampling cluster", "sampling clusters") +
            " spanning several species added by Woodbury's identity.";
  } else if (r.spanningBlocks > 0) {
    text += " Covariance: through the tree, with " +
            count(r.spanningBlocks, "sampling cluster", "sampling clusters") +
            " spanning several species added by Woodbury's identity.";
  } else if (r.spanningStudies > 0) {
    text += " Covariance: through the tree, with " + count(r.spanningStudies, "study", "studies") +
            " spanning several species added by Woodbury's identity.";
  } else {
    text += " Covariance: through the tree.";
  }
  printWrapped(out, text, 2);
  out << '\n';
}

// The phylogeny level's model of evolution and its parameter, below the variances it shapes.
void printEvolution(std::ostream& out, const EvolutionSummary& e) {
  const std::string name = evolutionParameterName(e.model);
  const char* model = e.model == EvolutionModel::kLambda  ? "Pagel's lambda"
                      : e.model == EvolutionModel::kKappa ? "Pagel's kappa"
                      : e.model == EvolutionModel::kDelta ? "Pagel's delta"
                                                          : "Ornstein-Uhlenbeck, stationary root";
  out << "    Model of evolution: " << model << ", " << name << " in ["
      << generalText(e.lowerBound, 4) << "," << generalText(e.upperBound, 4) << "]\n";
  if (!e.identified) {
    out << "      " << name << " not identified: the fit is Brownian motion's\n";
    return;
  }
  out << "      " << name << " = " << generalText(*e.estimate, 4) << "  95% CI (profile) "
      << (e.ciLower && e.ciUpper
              ? "(" + generalText(*e.ciLower, 4) + "," + generalText(*e.ciUpper, 4) + ")"
              : std::string("-"))
      << '\n';
  const bool ou = e.model == EvolutionModel::kOrnsteinUhlenbeck;
  if (e.lrt && e.lrtP) {
    out << "      Test of " << name << (ou ? " = 0" : " = 1")
        << " (Brownian motion): LRT = " << fixedText(*e.lrt, 2) << ", p = " << pValue(*e.lrtP)
        << '\n';
    if (ou) {
      out << "        (p from the 50:50 mixture of chi-square(0) and chi-square(1))\n";
    }
  } else if (e.lrt) {
    out << "      2(logLik - logLik of Brownian motion) = " << fixedText(*e.lrt, 2)
        << " (not nested: no p)\n";
  }
}

void printComponents(Console& console, const MultilevelResult& r, bool boxRules) {
  std::ostream& out = console.out();
  const Glyphs& g = console.glyphs();
  const std::string s2 = g.sigma + g.squared;
  out << "  TABLE 1. Variance components.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  row()
      .cell("Level", 12, Align::kLeft)
      .cell(s2, 10, Align::kRight)
      .text("  ")
      .cell("95% CI (profile)", 24, Align::kLeft)
      .cell("Levels", 8, Align::kRight)
      .cell("I" + g.squared, 10, Align::kRight)
      .printTo(out);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  double total = 0.0;
  for (const VarianceComponent& c : r.components) {
    total += c.sigma2;
    std::string interval = "-";
    if (c.ciLower && c.ciUpper) {
      interval = intervalText(*c.ciLower, *c.ciUpper, 24, 5);
    }
    row()
        .cell(capitalised(c.name), 12, Align::kLeft)
        .figure(c.sigma2, 10, 5)
        .text("  ")
        .cell(interval, 24, Align::kLeft)
        .cell(std::to_string(c.levels), 8, Align::kRight)
        .cell(percent(c.i2), 10, Align::kRight)
        .printTo(out);
  }
  row()
      .cell("Total", 12, Align::kLeft)
      .figure(total, 10, 5)
      .text(std::string(34, ' '))
      .cell(percent(r.i2Total), 10, Align::kRight)
      .printTo(out);
  out << '\n';
  out << "    Typical sampling variance s" << g.squared << " = " << fixedText(r.typicalVariance, 5)
      << '\n';
  if (r.sampling && r.sampling->kind != SamplingKind::kDiagonal) {
    const SamplingSummary& v = *r.sampling;
    out << "    Sampling covariance: "
        << (v.kind == SamplingKind::kRho             ? "rho = " + fixedText(*v.rho, 4) + " within"
            : v.kind == SamplingKind::kSharedControl ? "shared controls in"
                                                     : "the --vcov blocks,")
        << ' ' << v.clusters << (v.clusters == 1 ? " cluster" : " clusters") << " (largest "
        << v.largestBlock << " effects)\n";
  }
  out << "    Phylogenetic signal H" << g.squared << " = " << s2 << "(phylogeny)/(" << s2
      << "(phylogeny)+" << s2
      << "(species)) = " << (r.h2Phylogeny ? fixedText(*r.h2Phylogeny, 4) : std::string("-"))
      << '\n';
  if (r.lrtPhylogeny && r.lrtPhylogenyP) {
    out << "    Test of " << s2 << "(phylogeny) = 0: LRT = " << fixedText(*r.lrtPhylogeny, 2)
        << ", p = " << pValue(*r.lrtPhylogenyP) << '\n';
    out << "      (p from the 50:50 mixture of chi-square(0) and chi-square(1))\n";
  }
  if (r.evolution) {
    printEvolution(out, *r.evolution);
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

void printCoefficients(Console& console, const MultilevelResult& r, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  TABLE 2. Fixed effects.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  // Moderators' names may be longer than the groups' labels: the column widens to the longest.
  // The t test's df column takes what the names give up.
  const bool t = r.test == CoefficientTest::kT;
  int nameWidth = t ? 14 : 18;
  for (const MultilevelCoefficient& c : r.coefficients) {
    nameWidth = std::max(nameWidth, textColumns(c.name) + 2);
  }
  TableLine head = row();
  head.cell("Coefficient", nameWidth, Align::kLeft)
      .cell("Estimate", 10, Align::kRight)
      .cell("SE", 10, Align::kRight)
      .cell("95%CI", 15, Align::kRight)
      .text("    ")
      .cell(t ? "t" : "Z", 9, Align::kRight);
  if (t) {
    head.cell("df", 6, Align::kRight);
  }
  head.cell("p", 8, Align::kRight).printTo(out);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  for (const MultilevelCoefficient& c : r.coefficients) {
    // A moderator keeps its column's own spelling.
    const std::string name = r.moderated ? c.name : capitalised(c.name);
    TableLine line = row();
    line.cell(name, nameWidth, Align::kLeft)
        .cell(columnText(c.estimate, 10, 3, kEstimate), 10, Align::kRight)
        .cell(columnText(c.se, 10, 4, kEstimate), 10, Align::kRight)
        .cell(intervalText(c.lower, c.upper, 19, 3, kEstimate), 19, Align::kRight)
        .figure(c.z, 9, 2);
    if (t) {
      line.cell(std::to_string(c.df), 6, Align::kRight);
    }
    line.cell(pValue(c.p), 8, Align::kRight).printTo(out);
  }
  if (t) {
    out << '\n';
    printWrapped(out,
                 r.dfs == DegreesRule::kContain
                     ? "t tests and intervals on each coefficient's df from the fewest clusters "
                       "of a level it is constant within, less p (k - p where there is none); "
                       "Q_M as F on the least df of its coefficients."
                     : "t tests and intervals on the residual df k - p; Q_M as F on k - p.",
                 4);
  }
  if (r.predictionLower && r.predictionUpper) {
    out << '\n'
        << "    95% prediction interval of the overall mean: "
        << intervalText(*r.predictionLower, *r.predictionUpper, 30, 3, kEstimate) << '\n';
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

// TABLE 2S: the location-scale model's γ of ln σ²ᵢ = zᵢ′γ, with the likelihood-ratio test
// against one observation variance. A figure the observed information does not give is "-".
void printScale(Console& console, const LocationScale& scale, bool boxRules) {
  std::ostream& out = console.out();
  const std::string s2 = console.glyphs().sigma + console.glyphs().squared;
  out << "\n  TABLE 2S. Scale coefficients: ln " << s2 << "(observation) = z'gamma.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  int nameWidth = 18;
  for (const ScaleCoefficient& c : scale.coefficients) {
    nameWidth = std::max(nameWidth, textColumns(c.name) + 2);
  }
  row()
      .cell("Coefficient", nameWidth, Align::kLeft)
      .cell("Estimate", 10, Align::kRight)
      .cell("SE", 10, Align::kRight)
      .cell("95%CI", 15, Align::kRight)
      .text("    ")
      .cell("Z", 9, Align::kRight)
      .cell("p", 8, Align::kRight)
      .printTo(out);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  for (const ScaleCoefficient& c : scale.coefficients) {
    TableLine line = row();
    line.cell(c.name, nameWidth, Align::kLeft)
        .cell(columnText(c.estimate, 10, 3, kEstimate), 10, Align::kRight);
    if (std::isnan(c.se)) {
      line.cell("-", 10, Align::kRight).cell("-", 19, Align::kRight).cell("-", 9, Align::kRight);
      line.cell("-", 8, Align::kRight).printTo(out);
      continue;
    }
    line.cell(columnText(c.se, 10, 4, kEstimate), 10, Align::kRight)
        .cell(intervalText(c.lower, c.upper, 19, 3, kEstimate), 19, Align::kRight)
        .figure(c.z, 9, 2)
        .cell(pValue(c.p), 8, Align::kRight)
        .printTo(out);
  }
  out << '\n'
      << "    Test of one " << s2 << "(observation): LRT = " << fixedText(scale.lrt, 2) << ", df "
      << scale.lrtDf << ", p = " << pValue(scale.lrtP) << '\n';
  console.printIndentedRule(2, kRuleWidth, boxRules);
  printWrapped(out,
               "Note. Location-scale model: Viechtbauer & Lopez-Lopez (2022) Res. Synth. Methods "
               "13: 697-715. SEs from the observed information; the observation level of TABLE 1 "
               "is its variance at the scale moderators' means.",
               2);
  out << '\n';
}

// A degrees-of-freedom figure: whole for CR1, two decimals for Satterthwaite's.
std::string dfText(double df) {
  return df == std::floor(df) ? std::to_string(static_cast<long long>(df)) : fixedText(df, 2);
}

void printRobust(Console& console, const MultilevelResult& r, bool boxRules) {
  const MultilevelRobust& robust = *r.robust;
  std::ostream& out = console.out();
  const char* type = robust.type == RobustType::kCR2 ? "CR2" : "CR1";
  out << "\n  TABLE 2R. Cluster-robust tests (" << type << ", "
      << count(robust.clusters, "cluster", "clusters") << " of column " << robust.clusterColumn
      << ").\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  int nameWidth = 14;
  for (const MultilevelCoefficient& c : r.coefficients) {
    nameWidth = std::max(nameWidth, textColumns(c.name) + 2);
  }
  row()
      .cell("Coefficient", nameWidth, Align::kLeft)
      .cell("Estimate", 10, Align::kRight)
      .cell("SE", 10, Align::kRight)
      .cell("95%CI", 15, Align::kRight)
      .text("    ")
      .cell("t", 9, Align::kRight)
      .cell("df", 7, Align::kRight)
      .cell("p", 8, Align::kRight)
      .printTo(out);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  for (const MultilevelCoefficient& c : r.coefficients) {
    if (!c.robust) {
      continue;
    }
    const RobustCoefficient& rc = *c.robust;
    row()
        .cell(r.moderated ? c.name : capitalised(c.name), nameWidth, Align::kLeft)
        .cell(columnText(c.estimate, 10, 3, kEstimate), 10, Align::kRight)
        .cell(columnText(rc.se, 10, 4, kEstimate), 10, Align::kRight)
        .cell(intervalText(rc.lower, rc.upper, 19, 3, kEstimate), 19, Align::kRight)
        .figure(rc.t, 9, 2)
        .cell(dfText(rc.df), 7, Align::kRight)
        .cell(pValue(rc.p), 8, Align::kRight)
        .printTo(out);
  }
  if (robust.qm) {
    const RobustWald& w = *robust.qm;
    out << '\n';
    printWrapped(out,
                 std::string(r.moderated ? "Moderators" : "Between groups") +
                     (robust.type == RobustType::kCR2 ? " (HTZ Wald) F = " : " (Wald) F = ") +
                     fixedText(w.f, 2) + " on " + dfText(w.df1) + " and " + dfText(w.df2) +
                     " df, p = " + pValue(w.p),
                 4);
  }
  out << '\n';
  printWrapped(out,
               robust.type == RobustType::kCR2
                   ? "t tests on Satterthwaite df. CR2: Bell & McCaffrey (2002) Surv. Methodol. "
                     "28: 169-181; Pustejovsky & Tipton (2018) J. Bus. Econ. Stat. 36: 672-683. "
                     "HTZ: Tipton & Pustejovsky (2015) J. Educ. Behav. Stat. 40: 604-634."
                   : "The sandwich times c/(c - p); t tests on c - p df, F on q and c - p.",
               4);
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

// A test's row of TABLE 3: its statistic, df (and an F test's denominator df2) and p ("-"
// when there is none).
void printTest(std::ostream& out, const std::string& label, double statistic, int df,
               const std::optional<double>& p, int df2 = 0) {
  row()
      .cell(label, 36, Align::kLeft)
      .figure(statistic, 12, 2)
      .cell("df " + std::to_string(df) + (df2 > 0 ? ", " + std::to_string(df2) : ""), 11,
            Align::kRight)
      .cell("p " + (p ? pValue(*p) : std::string("-")), 10, Align::kRight)
      .printTo(out);
}

void printFit(Console& console, const MultilevelResult& r, bool boxRules) {
  std::ostream& out = console.out();
  const auto figure = [&out](const std::string& label, double value, int decimals) {
    row().cell(label, 36, Align::kLeft).figure(value, 12, decimals).printTo(out);
  };
  out << "\n  TABLE 3. Summary of model fit.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  printTest(out, "Residual heterogeneity Q_E", r.qe, r.qeDf, r.qeP);
  if (r.qm && r.qmF) {
    printTest(out, r.moderated ? "Moderators (Wald) F" : "Between groups (Wald) F", *r.qmF, r.qmDf,
              r.qmP, r.qmDf2);
  } else if (r.qm) {
    printTest(out, r.moderated ? "Moderators (Wald) Q_M" : "Between groups (Wald) Q_M", *r.qm,
              r.qmDf, r.qmP);
  }
  for (const ModeratorTest& t : r.moderatorTests) {
    if (t.f) {
      printTest(out, "  F of " + t.name, *t.f, t.df, t.p, t.df2);
    } else {
      printTest(out, "  Q_M of " + t.name, t.qm, t.df, t.p);
    }
  }
  if (r.r2Marginal) {
    figure("Marginal R" + console.glyphs().squared + " (moderators)", *r.r2Marginal, 4);
  }
  const char* kind = r.method == Estimation::kReml ? "Restricted log-likelihood" : "Log-likelihood";
  figure(kind, r.logLik, 4);
  figure("Deviance (-2 log-likelihood)", r.deviance, 4);
  figure("AIC", r.aic, 4);
  figure("BIC", r.bic, 4);
  figure("AICc", r.aicc, 4);
  if (r.fitMethod == FitMethod::kAverageInformation) {
    // The longer label takes three columns of the figure's, which stays right-aligned with the
    // others.
    const std::string label = r.method == Estimation::kReml
                                  ? "Iterations (AI-REML steps; evaluations)"
                                  : "Iterations (AI-ML steps; evaluations)";
    row()
        .cell(label, 39, Align::kLeft)
        .cell(std::to_string(r.fitSteps) + "; " + std::to_string(r.iterations), 8, Align::kRight)
        .printTo(out);
  } else if (r.fitSteps > 0) {
    // Steps that failed to raise the likelihood, then the search from their best point.
    row()
        .cell("Iterations (AI, search; evaluations)", 37, Align::kLeft)
        .cell(std::to_string(r.fitSteps) + "; " + std::to_string(r.iterations), 11, Align::kRight)
        .printTo(out);
  } else {
    row()
        .cell("Iterations (likelihood evaluations)", 36, Align::kLeft)
        .cell(std::to_string(r.iterations), 12, Align::kRight)
        .printTo(out);
  }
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
  if (result.robust) {
    printRobust(console, result, boxRules);
  }
  if (result.scale) {
    printScale(console, *result.scale, boxRules);
  }
  printFit(console, result, boxRules);
  for (const MultilevelNotice& notice : result.modelNotices) {
    console.printNotice(notice.error, notice.action);
  }
}

}  // namespace sylvara
