#include "outputs/csv_report.h"

#include <optional>

#include "outputs/csv_row.h"
#include "outputs/format/number_text.h"
#include "outputs/heterogeneity_shares.h"
#include "outputs/sample_csv.h"
#include "outputs/section_d_bias_tables.h"
#include "outputs/section_d_csv.h"

namespace sylvara {

namespace {

void writePooled(std::ostream& out, const CsvContext& context, const char* section,
                 const char* model, const PooledRow& pooled, const std::optional<double>& tau2) {
  CsvRow row(context, section, model, "pooled", pooled.label);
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

}  // namespace

void writeCsvSection(std::ostream& out, const CsvContext& context, const char* section,
                     const AnalysisResult& a) {
  const int k = a.fixedAll.count;
  const std::string all;

  CsvRow between(context, section, "fixed", "between", all);
  between.integer(kK, k);
  between.test(a.between, false);
  between.write(out);

  CsvRow within(context, section, "fixed", "within", all);
  within.integer(kK, k);
  within.test(a.within, false);
  if (a.withinAdjusted) {
    within.test(*a.withinAdjusted, true);
  }
  within.write(out);

  for (const GroupHeterogeneity& g : a.groups) {
    CsvRow row(context, section, "fixed", "within", g.label);
    row.integer(kK, g.count);
    row.test(g.test, false);
    if (g.adjusted) {
      row.test(*g.adjusted, true);
    }
    row.write(out);
  }

  CsvRow total(context, section, "fixed", "total", all);
  total.integer(kK, k);
  total.test(totalHeterogeneity(a), false);
  total.write(out);

  CsvRow randomBetween(context, section, "random", "between", all);
  randomBetween.integer(kK, k);
  randomBetween.test(a.betweenRandom, false);
  randomBetween.number(kTau2, a.tau2);
  randomBetween.write(out);

  writePooled(out, context, section, "fixed", a.fixedAll, std::nullopt);
  for (const PooledRow& row : a.fixedGroups) {
    writePooled(out, context, section, "fixed", row, std::nullopt);
  }
  writePooled(out, context, section, "random", a.randomAll, a.tau2);
  for (const PooledRow& row : a.randomGroups) {
    writePooled(out, context, section, "random", row, a.tau2);
  }
}

void writeCsvModelRows(std::ostream& out, const CsvContext& context, const char* block,
                       const ModelFit& fit, std::int32_t studies) {
  CsvRow fixed(context, "C", "fixed", block, std::string());
  fixed.integer(kK, studies);
  fixed.number(kAic, fit.aicFixed);
  fixed.number(kDeviance, fit.devianceFixed);
  fixed.write(out);

  CsvRow random(context, "C", "random", block, std::string());
  random.integer(kK, studies);
  random.number(kAic, fit.aicRandom);
  random.number(kDeviance, fit.devianceRandom);
  random.write(out);
}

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
  CsvContext context;
  if (r.sample) {
    context.columns = kColumnCount;
  }
  writeCsvHeader(out, context.columns);
  const std::vector<std::string> columns(
      kCsvHeader.begin(), kCsvHeader.begin() + static_cast<std::ptrdiff_t>(context.columns));
  writeCsvSection(out, context, "A", r.traditional);
  if (r.sectionAEgger && r.sectionAFailSafe) {
    writeSectionABiasCsv(out, *r.sectionAEgger, *r.sectionAFailSafe, columns);
  }
  writeCsvSection(out, context, "B", r.phylogenetic);
  writeCsvModelRows(out, context, "traditional", r.comparison.traditional,
                    r.traditional.summary.studyCount);
  writeCsvModelRows(out, context, "phylogenetic", r.comparison.phylogenetic,
                    r.phylogenetic.summary.studyCount);
  if (r.multilevel) {
    writeSectionDCsv(out, *r.multilevel, columns);
    writeSectionDExtrasCsv(out, *r.multilevel, r.multilevelBias ? &*r.multilevelBias : nullptr,
                           r.leaveOneOut ? &*r.leaveOneOut : nullptr, columns);
  }
  if (r.sample) {
    writeCsvSectionE(out, *r.sample);
  }
}

}  // namespace sylvara
