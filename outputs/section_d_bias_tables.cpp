#include "outputs/section_d_bias_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>

#include "outputs/csv_report.h"
#include "outputs/format/console.h"
#include "outputs/json_report.h"

namespace sylvara {

namespace {

constexpr int kRuleWidth = 76;

std::string fixed(double value, int decimals) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + ' ' : text + std::string(width - text.size(), ' ');
}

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
  out << "    " << padded("Left out", 30) << padded("Effects", 8) << padded("Mean", 10)
      << padded("Change", 10) << padded("s2(phylo)", 10) << "Change\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  for (std::size_t j : mostInfluential(rows, kShown)) {
    const LeftOut& r = rows[j];
    out << "    " << padded(shortened(r.name, 29), 30) << padded(std::to_string(r.effects), 8);
    if (r.estimable) {
      out << padded(fixed(r.estimate, 4), 10) << padded(fixed(r.deltaEstimate, 4), 10)
          << padded(fixed(r.sigma2Phylogeny, 4), 10) << fixed(r.deltaSigma2, 4);
    } else {
      out << "not estimable";
    }
    out << '\n';
  }
  console.printIndentedRule(2, kRuleWidth, boxRules);
}

class CsvRow {
 public:
  CsvRow(const MultilevelResult& r, const char* block, const std::string& group)
      : CsvRow("D", r.method == Estimation::kReml ? "REML" : "ML", block, group) {}
  CsvRow(const char* section, const char* model, const char* block, const std::string& group) {
    cells_["section"] = section;
    cells_["model"] = model;
    cells_["block"] = block;
    cells_["group"] = group;
  }
  CsvRow& set(const char* column, double x) {
    if (std::isfinite(x)) {
      cells_[column] = jsonNumber(x);
    }
    return *this;
  }
  CsvRow& text(const char* column, const std::string& value) {
    cells_[column] = value;
    return *this;
  }
  void write(std::ostream& out, const std::vector<std::string>& header) const {
    std::string line;
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (c > 0) {
        line.push_back(',');
      }
      const auto cell = cells_.find(header[c]);
      if (cell != cells_.end()) {
        line += csvField(cell->second);
      }
    }
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }

 private:
  std::map<std::string, std::string> cells_;
};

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
      out << "    " << padded(shortened(effectNames[i], 56), 58)
          << fixed(refits.cooksDistance[i], 4) << '\n';
    }
    console.printIndentedRule(2, kRuleWidth, boxRules);
  }
  console.out() << '\n';
}

void writeSectionDExtrasCsv(std::ostream& out, const MultilevelResult& fit,
                            const MultilevelBias* bias, const LeaveOneOut* refits,
                            const std::vector<std::string>& header) {
  const std::string k = std::to_string(fit.effects);
  for (const ModeratorTest& t : fit.moderatorTests) {
    CsvRow(fit, "moderator", t.name)
        .text("k", k)
        .set("Q", t.qm)
        .set("df", t.df)
        .set("p", t.p)
        .write(out, header);
  }
  if (fit.r2Marginal) {
    CsvRow(fit, "R2marginal", std::string())
        .text("k", k)
        .set("I2", *fit.r2Marginal)
        .write(out, header);
  }
  if (bias) {
    const auto slope = [&](const char* block, const SlopeTest& s) {
      CsvRow(fit, block, std::string())
          .text("k", k)
          .set("mean", s.slope)
          .set("variance", s.se * s.se)
          .set("p", s.p)
          .write(out, header);
    };
    slope("egger", bias->egger);
    CsvRow(fit, "petpeese", bias->petPeese.method)
        .text("k", k)
        .set("mean", bias->petPeese.estimate)
        .set("variance", bias->petPeese.se * bias->petPeese.se)
        .write(out, header);
    if (bias->timeLag) {
      slope("timelag", *bias->timeLag);
    }
  }
  if (refits) {
    const auto rows = [&](const char* block, const std::vector<LeftOut>& list) {
      for (const LeftOut& r : list) {
        CsvRow(fit, block, r.name)
            .text("k", std::to_string(r.effects))
            .set("mean", r.estimate)
            .set("tau2", r.sigma2Phylogeny)
            .write(out, header);
      }
    };
    rows("leave-species-out", refits->species);
    rows("leave-study-out", refits->study);
    rows("leave-clade-out", refits->clade);
    for (std::size_t i = 0; i < refits->cooksDistance.size(); ++i) {
      CsvRow(fit, "cooks", std::string())
          .text("k", std::to_string(i + 1))
          .set("Q", refits->cooksDistance[i])
          .write(out, header);
    }
  }
}

void writeSectionABiasCsv(std::ostream& out, const EggerRegression& egger,
                          const FailSafeNumber& failSafe, const std::vector<std::string>& header) {
  CsvRow("A", "fixed", "egger", std::string())
      .text("k", std::to_string(egger.df + 2))
      .set("mean", egger.slope)
      .set("variance", egger.se * egger.se)
      .set("df", egger.df)
      .set("p", egger.p)
      .write(out, header);
  CsvRow("A", "fixed", "failsafe", std::string())
      .set("k", failSafe.number)
      .set("z2", failSafe.z * failSafe.z)
      .set("p", failSafe.p)
      .write(out, header);
}

void printSectionABias(Console& console, const EggerRegression& egger,
                       const FailSafeNumber& failSafe, bool boxRules) {
  std::ostream& out = console.out();
  out << "\n  Tests of publication bias.\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << "    " << padded("Egger's regression: slope of the standard error", 50)
      << fixed(egger.slope, 4) << " (SE " << fixed(egger.se, 4) << ")\n";
  out << "    " << padded("", 50) << "t = " << fixed(egger.t, 2) << ", df " << egger.df
      << ", p = " << fixed(egger.p, 4) << '\n';
  out << "    " << padded("Rosenberg's fail-safe number", 50) << fixed(failSafe.number, 0)
      << " (Z = " << fixed(failSafe.z, 2) << ")\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
}

void printSectionDBias(Console& console, const MultilevelBias& bias, bool boxRules) {
  std::ostream& out = console.out();
  const auto row = [&out](const std::string& label, const SlopeTest& s) {
    out << "    " << padded(label, 36) << padded(fixed(s.slope, 4), 10) << "SE "
        << padded(fixed(s.se, 4), 9) << "p " << fixed(s.p, 4) << '\n';
  };
  out << "\n  TABLE 4. Publication bias (Nakagawa et al. 2022).\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  row("Egger: slope of the standard error", bias.egger);
  if (bias.timeLag) {
    row("Time-lag: slope of the year", *bias.timeLag);
  }
  out << "    " << padded(bias.petPeese.method + "-adjusted mean", 36)
      << padded(fixed(bias.petPeese.estimate, 4), 10) << "SE " << fixed(bias.petPeese.se, 4)
      << '\n';
  out << "      (PEESE when PET's intercept differs from 0 at p < 0.05; PET's p = "
      << fixed(bias.petPeese.petP, 4) << ")\n";
  console.printIndentedRule(2, kRuleWidth, boxRules);
  out << '\n';
}

}  // namespace sylvara
