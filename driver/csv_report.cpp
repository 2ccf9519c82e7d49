#include "driver/csv_report.h"

#include <array>
#include <cmath>
#include <optional>

#include "driver/heterogeneity_shares.h"
#include "driver/number_text.h"
#include "driver/section_d_bias_tables.h"
#include "driver/section_d_csv.h"

namespace sylvara {

namespace {

enum Column {
  kSection,
  kModel,
  kBlock,
  kGroup,
  kK,
  kQ,
  kDf,
  kP,
  kI2,
  kH2,
  kDfAdjusted,
  kPAdjusted,
  kI2Adjusted,
  kH2Adjusted,
  kMean,
  kVariance,
  kLower,
  kUpper,
  kZ2,
  kTau2,
  kAic,
  kDeviance,
  kColumnCount
};

constexpr std::array<const char*, kColumnCount> kHeader = {
    "section",     "model",       "block", "group",    "k",           "Q",
    "df",          "p",           "I2",    "H2",       "df_adjusted", "p_adjusted",
    "I2_adjusted", "H2_adjusted", "mean",  "variance", "lower",       "upper",
    "z2",          "tau2",        "aic",   "deviance"};

class Row {
 public:
  Row(const char* section, const char* model, const char* block, const std::string& group) {
    cells_[kSection] = section;
    cells_[kModel] = model;
    cells_[kBlock] = block;
    cells_[kGroup] = group;
  }

  void text(Column c, const std::string& value) { cells_[c] = value; }
  void integer(Column c, long long value) { cells_[c] = std::to_string(value); }
  void number(Column c, double value) {
    if (std::isfinite(value)) {
      cells_[c] = shortestText(value);
    }
  }
  void optionalNumber(Column c, const std::optional<double>& value) {
    if (value) {
      number(c, *value);
    }
  }

  // Q, df, p and, for df > 0, I² and H² into the plain or the adjusted columns.
  void test(const ChiSquareTest& t, bool adjusted) {
    if (!adjusted) {
      number(kQ, t.q);
    }
    integer(adjusted ? kDfAdjusted : kDf, t.df);
    optionalNumber(adjusted ? kPAdjusted : kP, t.p);
    if (const std::optional<HeterogeneityShares> shares = heterogeneityShares(t)) {
      number(adjusted ? kI2Adjusted : kI2, shares->i2);
      number(adjusted ? kH2Adjusted : kH2, shares->h2);
    }
  }

  void write(std::ostream& out) const {
    std::string line;
    for (std::size_t c = 0; c < cells_.size(); ++c) {
      if (c > 0) {
        line.push_back(',');
      }
      line += csvField(cells_[c]);
    }
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }

 private:
  std::array<std::string, kColumnCount> cells_;
};

void writePooled(std::ostream& out, const char* section, const char* model, const PooledRow& pooled,
                 const std::optional<double>& tau2) {
  Row row(section, model, "pooled", pooled.label);
  row.integer(kK, pooled.count);
  row.number(kMean, pooled.estimate.mean);
  row.number(kVariance, pooled.estimate.variance);
  row.number(kLower, pooled.lower());
  row.number(kUpper, pooled.upper());
  row.number(kZ2, pooled.estimate.zSquared);
  row.integer(kDf, pooled.zTest.df);
  row.optionalNumber(kP, pooled.zTest.p);
  row.optionalNumber(kTau2, tau2);
  row.write(out);
}

void writeSection(std::ostream& out, const char* section, const AnalysisResult& a) {
  const int k = a.fixedAll.count;
  const std::string all;

  Row between(section, "fixed", "between", all);
  between.integer(kK, k);
  between.test(a.between, false);
  between.write(out);

  Row within(section, "fixed", "within", all);
  within.integer(kK, k);
  within.test(a.within, false);
  if (a.withinAdjusted) {
    within.test(*a.withinAdjusted, true);
  }
  within.write(out);

  for (const GroupHeterogeneity& g : a.groups) {
    Row row(section, "fixed", "within", g.label);
    row.integer(kK, g.count);
    row.test(g.test, false);
    if (g.adjusted) {
      row.test(*g.adjusted, true);
    }
    row.write(out);
  }

  Row total(section, "fixed", "total", all);
  total.integer(kK, k);
  total.test(totalHeterogeneity(a), false);
  total.write(out);

  Row randomBetween(section, "random", "between", all);
  randomBetween.integer(kK, k);
  randomBetween.test(a.betweenRandom, false);
  randomBetween.number(kTau2, a.tau2);
  randomBetween.write(out);

  writePooled(out, section, "fixed", a.fixedAll, std::nullopt);
  for (const PooledRow& row : a.fixedGroups) {
    writePooled(out, section, "fixed", row, std::nullopt);
  }
  writePooled(out, section, "random", a.randomAll, a.tau2);
  for (const PooledRow& row : a.randomGroups) {
    writePooled(out, section, "random", row, a.tau2);
  }
}

void writeModelRows(std::ostream& out, const char* block, const ModelFit& fit,
                    std::int32_t studies) {
  Row fixed("C", "fixed", block, std::string());
  fixed.integer(kK, studies);
  fixed.number(kAic, fit.aicFixed);
  fixed.number(kDeviance, fit.devianceFixed);
  fixed.write(out);

  Row random("C", "random", block, std::string());
  random.integer(kK, studies);
  random.number(kAic, fit.aicRandom);
  random.number(kDeviance, fit.devianceRandom);
  random.write(out);
}

}  // namespace

std::string csvField(std::string_view field) {
  const bool needsQuotes = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                           (!field.empty() && (field.front() == ' ' || field.back() == ' ' ||
                                               field.front() == '\t' || field.back() == '\t'));
  if (!needsQuotes) {
    return std::string(field);
  }
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') {
      quoted.push_back('"');
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

void writeCsvReport(std::ostream& out, const RunResults& r) {
  std::string header;
  for (std::size_t c = 0; c < kHeader.size(); ++c) {
    if (c > 0) {
      header.push_back(',');
    }
    header += kHeader[c];
  }
  header.push_back('\n');
  out.write(header.data(), static_cast<std::streamsize>(header.size()));

  writeSection(out, "A", r.traditional);
  if (r.sectionAEgger && r.sectionAFailSafe) {
    writeSectionABiasCsv(out, *r.sectionAEgger, *r.sectionAFailSafe,
                         std::vector<std::string>(kHeader.begin(), kHeader.end()));
  }
  writeSection(out, "B", r.phylogenetic);
  writeModelRows(out, "traditional", r.comparison.traditional, r.traditional.summary.studyCount);
  writeModelRows(out, "phylogenetic", r.comparison.phylogenetic, r.phylogenetic.summary.studyCount);
  if (r.multilevel) {
    const std::vector<std::string> columns(kHeader.begin(), kHeader.end());
    writeSectionDCsv(out, *r.multilevel, columns);
    writeSectionDExtrasCsv(out, *r.multilevel, r.multilevelBias ? &*r.multilevelBias : nullptr,
                           r.leaveOneOut ? &*r.leaveOneOut : nullptr, columns);
  }
}

}  // namespace sylvara
