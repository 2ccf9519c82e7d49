/*
 * Turns analysis results into CSV rows, one statistic or pooled estimate per row. Each row is
 * started with its context and identifying cells, filled with figures and then written to the
 * stream, so the order of the statements is the order of the rows in the table. Heterogeneity
 * tests go through one helper and pooled means through another, which keeps their columns the same
 * across sections and models.
 */
#include "outputs/csv_sections.h"

#include <optional>
#include <string>

#include "outputs/csv_columns.h"
#include "outputs/heterogeneity_shares.h"

namespace sylvara {

namespace {

// Q, df, p and, for df > 0, I² and H² into the plain or the adjusted columns.
void setTest(CsvRow& row, const ChiSquareTest& t, bool adjusted) {
  // Q has a single column, so the adjusted call leaves it alone. A row with both tests calls this
  // twice, and the second call adds only the adjusted df, p, I² and H².
  if (!adjusted) {
    row.number(kQ, t.q);
  }
  row.integer(adjusted ? kDfAdjusted : kDf, t.df);
  row.optionalNumber(adjusted ? kPAdjusted : kP, t.p);
  // Without shares, the I² and H² cells are not set, while df and p stand.
  if (const std::optional<HeterogeneityShares> shares = heterogeneityShares(t)) {
    row.number(adjusted ? kI2Adjusted : kI2, shares->i2);
    row.number(adjusted ? kH2Adjusted : kH2, shares->h2);
  }
}

// The row's group cell is the pooled row's own label, so overall and per-group means share this
// code. Fixed-effects callers pass no tau2, which leaves that cell unset.
void writePooled(std::ostream& out, const CsvContext& context, const char* section,
                 const char* model, const PooledRow& pooled, const std::optional<double>& tau2) {
  csvReportRow(context, section, model, "pooled", pooled.label)
      .integer(kK, pooled.count)
      .number(kMean, pooled.estimate.mean)
      .number(kVariance, pooled.estimate.variance)
      .number(kLower, pooled.lower())
      .number(kUpper, pooled.upper())
      .number(kZ2, pooled.estimate.zSquared)
      .integer(kDf, pooled.zTest.df)
      .optionalNumber(kP, pooled.zTest.p)
      .optionalNumber(kTau2, tau2)
      .write(out);
}

}  // namespace

void writeCsvSection(std::ostream& out, const CsvContext& context, const char* section,
                     const AnalysisResult& a) {
  // The overall count serves the heterogeneity rows that span the groups, the random-effects one
  // included; rows of one group use that group's count.
  const int k = a.fixedAll.count;
  const std::string all;

  CsvRow between = csvReportRow(context, section, "fixed", "between", all);
  between.integer(kK, k);
  setTest(between, a.between, false);
  between.write(out);

  CsvRow within = csvReportRow(context, section, "fixed", "within", all);
  within.integer(kK, k);
  setTest(within, a.within, false);
  if (a.withinAdjusted) {
    setTest(within, *a.withinAdjusted, true);
  }
  within.write(out);

  for (const GroupHeterogeneity& g : a.groups) {
    CsvRow row = csvReportRow(context, section, "fixed", "within", g.label);
    row.integer(kK, g.count);
    setTest(row, g.test, false);
    if (g.adjusted) {
      setTest(row, *g.adjusted, true);
    }
    row.write(out);
  }

  CsvRow total = csvReportRow(context, section, "fixed", "total", all);
  total.integer(kK, k);
  // The total is computed here from the whole result, unlike the between and within tests, which
  // are read from its fields.
  setTest(total, totalHeterogeneity(a), false);
  total.write(out);

  CsvRow randomBetween = csvReportRow(context, section, "random", "between", all);
  randomBetween.integer(kK, k);
  setTest(randomBetween, a.betweenRandom, false);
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
  csvReportRow(context, "C", "fixed", block, std::string())
      .integer(kK, studies)
      .number(kAic, fit.aicFixed)
      .number(kDeviance, fit.devianceFixed)
      .write(out);
  csvReportRow(context, "C", "random", block, std::string())
      .integer(kK, studies)
      .number(kAic, fit.aicRandom)
      .number(kDeviance, fit.devianceRandom)
      .write(out);
}

void writeSectionABiasCsv(std::ostream& out, const CsvContext& context,
                          const EggerRegression& egger, const FailSafeNumber& failSafe) {
  // The regression fits two coefficients, a slope and an intercept, so k is df + 2: 8 degrees of
  // freedom mean 10 studies. A standard error of 0.5 is written as variance 0.25.
  csvReportRow(context, "A", "fixed", "egger", std::string())
      .integer(kK, egger.df + 2)
      .number(kMean, egger.slope)
      .number(kVariance, egger.se * egger.se)
      .number(kDf, egger.df)
      .number(kP, egger.p)
      .write(out);
  // Squaring drops the sign of Z: 2.5 and -2.5 both give 6.25.
  csvReportRow(context, "A", "fixed", "failsafe", std::string())
      .number(kK, failSafe.number)
      .number(kZ2, failSafe.z * failSafe.z)
      .number(kP, failSafe.p)
      .write(out);
}

}  // namespace sylvara
