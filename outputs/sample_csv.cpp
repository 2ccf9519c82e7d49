#include "outputs/sample_csv.h"

#include <sstream>

#include "outputs/csv_columns.h"
#include "outputs/csv_sections.h"
#include "outputs/section_d_csv.h"

namespace sylvara {

namespace {

void writeRubin(std::ostream& out, const CsvContext& context, const char* model,
                const RubinRow& row, const char* block = "pooled") {
  CsvRow r = csvReportRow(context, "E", model, block, row.label);
  r.integer(kK, row.count);
  r.number(kMean, row.rubin.mean);
  r.number(kVariance, row.rubin.totalVariance);
  r.number(kDf, row.rubin.df);
  r.number(kLower, row.rubin.lower);
  r.number(kUpper, row.rubin.upper);
  r.number(kWithinVariance, row.rubin.withinVariance);
  r.number(kBetweenVariance, row.rubin.betweenVariance);
  r.number(kRiv, row.rubin.riv);
  r.number(kFmi, row.rubin.fmi);
  r.write(out);
}

void writeSpread(std::ostream& out, const CsvContext& context, const char* model, const char* block,
                 const std::string& group, const Spread& s) {
  CsvRow r = csvReportRow(context, "E", model, block, group);
  r.number(kMean, s.mean);
  r.number(kMedian, s.median);
  r.number(kLower, s.lower);
  r.number(kUpper, s.upper);
  r.write(out);
}

// The model of evolution's parameter over the trees, k the trees that identified it; its
// figures empty when none did.
void writeEvolution(std::ostream& out, const CsvContext& context, const char* model,
                    const EvolutionSpread& e) {
  CsvRow r = csvReportRow(context, "E", model, "evolution", evolutionParameterName(e.model));
  r.integer(kK, static_cast<long long>(e.identified));
  if (e.estimate) {
    r.number(kMean, e.estimate->mean);
    r.number(kMedian, e.estimate->median);
    r.number(kLower, e.estimate->lower);
    r.number(kUpper, e.estimate->upper);
  }
  r.write(out);
}

}  // namespace

std::string renderTreeRows(const TreeOutcome& outcome) {
  std::ostringstream out;
  const CsvContext context{kColumnCount, std::to_string(outcome.tree)};
  const std::int32_t studies = outcome.phylogenetic.summary.studyCount;
  writeCsvSection(out, context, "B", outcome.phylogenetic);
  writeCsvModelRows(out, context, "traditional", outcome.comparison.traditional, studies);
  writeCsvModelRows(out, context, "phylogenetic", outcome.comparison.phylogenetic, studies);
  if (outcome.multilevel) {
    writeSectionDCsv(out, context, *outcome.multilevel);
  }
  return out.str();
}

void writeCsvSectionE(std::ostream& out, const SampleResults& sample) {
  if (sample.csvRows) {
    sample.csvRows->forEach([&out](std::string_view rows) {
      out.write(rows.data(), static_cast<std::streamsize>(rows.size()));
    });
  }
  const CsvContext context{kColumnCount, ""};
  const PooledSample& p = sample.pooled;
  writeRubin(out, context, "fixed", p.fixedAll);
  for (const RubinRow& row : p.fixedGroups) {
    writeRubin(out, context, "fixed", row);
  }
  writeRubin(out, context, "random", p.randomAll);
  for (const RubinRow& row : p.randomGroups) {
    writeRubin(out, context, "random", row);
  }
  writeSpread(out, context, "fixed", "between", "", p.between);
  writeSpread(out, context, "fixed", "within", "", p.within);
  for (const SpreadRow& g : p.groups) {
    writeSpread(out, context, "fixed", "within", g.label, g.spread);
  }
  writeSpread(out, context, "fixed", "total", "", p.total);
  writeSpread(out, context, "random", "between", "", p.randomBetween);
  writeSpread(out, context, "fixed", "aic", "", p.aicFixed);
  writeSpread(out, context, "random", "aic", "", p.aicRandom);
  writeSpread(out, context, "fixed", "deviance", "", p.devianceFixed);
  writeSpread(out, context, "random", "deviance", "", p.devianceRandom);
  if (p.multilevel) {
    const char* model = p.method == Estimation::kReml ? "REML" : "ML";
    for (const CoefficientRow& c : p.coefficients) {
      writeRubin(out, context, model, RubinRow{c.group, static_cast<int>(c.effects), c.rubin});
    }
    for (const CoefficientRow& c : p.coefficients) {
      if (c.robust) {
        writeRubin(out, context, model, RubinRow{c.group, static_cast<int>(c.effects), *c.robust},
                   c.robustType == RobustType::kCR2 ? "pooled robust CR2" : "pooled robust CR1");
      }
    }
    for (const SpreadRow& c : p.components) {
      writeSpread(out, context, model, "variance", c.label, c.spread);
    }
    writeSpread(out, context, model, "aic", "", p.multilevelAic);
    writeSpread(out, context, model, "deviance", "", p.multilevelDeviance);
    writeSpread(out, context, model, "residual", "", p.multilevelQe);
    const int effects = p.coefficients.empty() ? 0 : static_cast<int>(p.coefficients[0].effects);
    for (const ScaleRow& c : p.scale) {
      writeRubin(out, context, model, RubinRow{c.name, effects, c.rubin}, "pooled scale");
    }
    if (p.evolution) {
      writeEvolution(out, context, model, *p.evolution);
    }
  }
}

}  // namespace sylvara
