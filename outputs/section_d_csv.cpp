#include "outputs/section_d_csv.h"

#include <optional>
#include <string>
#include <vector>

#include "outputs/csv_columns.h"

namespace sylvara {

namespace {

CsvRow sectionDRow(const CsvContext& context, const MultilevelResult& r, const char* block,
                   const std::string& group) {
  return csvReportRow(context, "D", r.method == Estimation::kReml ? "REML" : "ML", block, group);
}

void writeTest(std::ostream& out, const CsvContext& context, const MultilevelResult& r,
               const char* block, const std::optional<double>& q, int df,
               const std::optional<double>& p) {
  sectionDRow(context, r, block, std::string())
      .integer(kK, static_cast<long long>(r.effects))
      .optionalNumber(kQ, q)
      .integer(kDf, df)
      .optionalNumber(kP, p)
      .write(out);
}

void writeVariances(std::ostream& out, const CsvContext& context, const MultilevelResult& r) {
  double total = 0.0;
  for (const VarianceComponent& c : r.components) {
    total += c.sigma2;
    sectionDRow(context, r, "variance", c.name)
        .integer(kK, static_cast<long long>(c.levels))
        .number(kTau2, c.sigma2)
        .optionalNumber(kLower, c.ciLower)
        .optionalNumber(kUpper, c.ciUpper)
        .number(kI2, c.i2)
        .write(out);
  }
  sectionDRow(context, r, "variance", "total")
      .integer(kK, static_cast<long long>(r.effects))
      .number(kTau2, total)
      .number(kI2, r.i2Total)
      .write(out);
}

// The model of evolution's parameter: its estimate and profile interval, the LRT against
// Brownian motion as the test; empty figures where it is not identified.
void writeEvolution(std::ostream& out, const CsvContext& context, const MultilevelResult& r) {
  const EvolutionSummary& e = *r.evolution;
  sectionDRow(context, r, "evolution", evolutionParameterName(e.model))
      .integer(kK, static_cast<long long>(r.effects))
      .optionalNumber(kMean, e.estimate)
      .optionalNumber(kLower, e.ciLower)
      .optionalNumber(kUpper, e.ciUpper)
      .optionalNumber(kQ, e.lrt)
      .integer(kDf, 1)
      .optionalNumber(kP, e.lrtP)
      .write(out);
}

void writeCoefficients(std::ostream& out, const CsvContext& context, const MultilevelResult& r) {
  for (const MultilevelCoefficient& c : r.coefficients) {
    sectionDRow(context, r, "pooled", c.group)
        .integer(kK, static_cast<long long>(c.effects))
        .number(kMean, c.estimate)
        .number(kVariance, c.se * c.se)
        .number(kLower, c.lower)
        .number(kUpper, c.upper)
        .number(kZ2, c.z * c.z)
        .integer(kDf, r.test == CoefficientTest::kT ? c.df : 1)
        .number(kP, c.p)
        .write(out);
  }
  for (const MultilevelCoefficient& c : r.coefficients) {
    if (!c.robust) {
      continue;
    }
    const RobustCoefficient& robust = *c.robust;
    sectionDRow(context, r, robust.type == RobustType::kCR2 ? "robust CR2" : "robust CR1", c.group)
        .integer(kK, static_cast<long long>(c.effects))
        .number(kMean, c.estimate)
        .number(kVariance, robust.se * robust.se)
        .number(kLower, robust.lower)
        .number(kUpper, robust.upper)
        .number(kZ2, robust.t * robust.t)
        .number(kDf, robust.df)
        .number(kP, robust.p)
        .write(out);
  }
  if (r.predictionLower && r.predictionUpper) {
    sectionDRow(context, r, "prediction", std::string())
        .integer(kK, static_cast<long long>(r.effects))
        .number(kMean, r.coefficients.front().estimate)
        .optionalNumber(kLower, r.predictionLower)
        .optionalNumber(kUpper, r.predictionUpper)
        .write(out);
  }
}

void writeRefits(std::ostream& out, const CsvContext& context, const MultilevelResult& fit,
                 const LeaveOneOut& refits) {
  const auto rows = [&](const char* block, const std::vector<LeftOut>& list) {
    for (const LeftOut& r : list) {
      sectionDRow(context, fit, block, r.name)
          .integer(kK, static_cast<long long>(r.effects))
          .number(kMean, r.estimate)
          .number(kTau2, r.sigma2Phylogeny)
          .write(out);
    }
  };
  rows("leave-species-out", refits.species);
  rows("leave-study-out", refits.study);
  rows("leave-clade-out", refits.clade);
  for (std::size_t i = 0; i < refits.cooksDistance.size(); ++i) {
    sectionDRow(context, fit, "cooks", std::string())
        .integer(kK, static_cast<long long>(i + 1))
        .number(kQ, refits.cooksDistance[i])
        .write(out);
  }
}

void writeBias(std::ostream& out, const CsvContext& context, const MultilevelResult& fit,
               const MultilevelBias& bias) {
  const auto slope = [&](const char* block, const SlopeTest& s) {
    sectionDRow(context, fit, block, std::string())
        .integer(kK, static_cast<long long>(fit.effects))
        .number(kMean, s.slope)
        .number(kVariance, s.se * s.se)
        .number(kP, s.p)
        .write(out);
  };
  if (bias.egger) {
    slope("egger", *bias.egger);
  }
  if (bias.petPeese) {
    sectionDRow(context, fit, "petpeese", bias.petPeese->method)
        .integer(kK, static_cast<long long>(fit.effects))
        .number(kMean, bias.petPeese->estimate)
        .number(kVariance, bias.petPeese->se * bias.petPeese->se)
        .write(out);
  }
  if (bias.timeLag) {
    slope("timelag", *bias.timeLag);
  }
}

// The location-scale model's γ (rows "scale") and its likelihood-ratio test ("scale_lrt").
void writeScale(std::ostream& out, const CsvContext& context, const MultilevelResult& fit,
                const LocationScale& scale) {
  for (const ScaleCoefficient& c : scale.coefficients) {
    sectionDRow(context, fit, "scale", c.name)
        .integer(kK, static_cast<long long>(fit.effects))
        .number(kMean, c.estimate)
        .number(kVariance, c.se * c.se)
        .number(kLower, c.lower)
        .number(kUpper, c.upper)
        .number(kZ2, c.z * c.z)
        .integer(kDf, 1)
        .number(kP, c.p)
        .write(out);
  }
  writeTest(out, context, fit, "scale_lrt", scale.lrt, scale.lrtDf, scale.lrtP);
}

}  // namespace

void writeSectionDCsv(std::ostream& out, const CsvContext& context, const MultilevelResult& r) {
  writeVariances(out, context, r);
  if (r.lrtPhylogeny) {
    writeTest(out, context, r, "phylogeny", r.lrtPhylogeny, 1, r.lrtPhylogenyP);
  }
  if (r.evolution) {
    writeEvolution(out, context, r);
  }
  writeCoefficients(out, context, r);
  writeTest(out, context, r, "residual", r.qe, r.qeDf, r.qeP);
  if (r.qm && r.qmF) {
    sectionDRow(context, r, "between", std::string())
        .integer(kK, static_cast<long long>(r.effects))
        .number(kQ, *r.qm)
        .integer(kDf, r.qmDf)
        .integer(kDfAdjusted, r.qmDf2)
        .optionalNumber(kP, r.qmP)
        .write(out);
  } else if (r.qm) {
    writeTest(out, context, r, "between", r.qm, r.qmDf, r.qmP);
  }
  if (r.robust && r.robust->qm) {
    const RobustWald& qm = *r.robust->qm;
    sectionDRow(context, r,
                r.robust->type == RobustType::kCR2 ? "between robust CR2" : "between robust CR1",
                std::string())
        .integer(kK, static_cast<long long>(r.effects))
        .number(kQ, qm.f)
        .number(kDf, qm.df1)
        .number(kDfAdjusted, qm.df2)
        .number(kP, qm.p)
        .write(out);
  }
  sectionDRow(context, r, "fit", std::string())
      .integer(kK, static_cast<long long>(r.effects))
      .number(kAic, r.aic)
      .number(kDeviance, r.deviance)
      .write(out);
}

void writeSectionDExtrasCsv(std::ostream& out, const CsvContext& context,
                            const MultilevelResult& fit, const MultilevelBias* bias,
                            const LeaveOneOut* refits) {
  for (const ModeratorTest& t : fit.moderatorTests) {
    sectionDRow(context, fit, "moderator", t.name)
        .integer(kK, static_cast<long long>(fit.effects))
        .number(kQ, t.qm)
        .number(kDf, t.df)
        .optionalNumber(kDfAdjusted, t.f ? std::optional<double>(t.df2) : std::optional<double>())
        .number(kP, t.p)
        .write(out);
  }
  if (fit.r2Marginal) {
    sectionDRow(context, fit, "R2marginal", std::string())
        .integer(kK, static_cast<long long>(fit.effects))
        .number(kI2, *fit.r2Marginal)
        .write(out);
  }
  if (fit.scale) {
    writeScale(out, context, fit, *fit.scale);
  }
  if (bias) {
    writeBias(out, context, fit, *bias);
  }
  if (refits) {
    writeRefits(out, context, fit, *refits);
  }
}

void writeSectionDSubsetsCsv(std::ostream& out, const CsvContext& context,
                             const AllSubsets& subsets) {
  const auto optional = [](bool fitted, double x) {
    return fitted ? std::optional<double>(x) : std::optional<double>();
  };
  for (const SubsetModel& m : subsets.models) {
    std::string terms;
    for (std::size_t t : m.terms) {
      terms += (terms.empty() ? "" : " + ") + subsets.termNames[t];
    }
    csvReportRow(context, "D", "ML", "subset", terms)
        .integer(kK, static_cast<long long>(subsets.effects))
        .optionalNumber(kQ, optional(m.fitted, m.deltaAicc))
        .integer(kDf, static_cast<long long>(m.parameters))
        .number(kP, m.weight)
        .optionalNumber(kAic, optional(m.fitted, m.aicc))
        .optionalNumber(kDeviance, optional(m.fitted, -2.0 * m.logLik))
        .write(out);
  }
  for (const char* block : {"averaged", "averaged-full"}) {
    const bool full = block[8] != '\0';
    for (const AveragedTerm& term : subsets.terms) {
      for (const AveragedCoefficient& c : term.coefficients) {
        const double se = full ? c.average.fullSe : c.average.se;
        csvReportRow(context, "D", "ML", block, c.name)
            .integer(kK, static_cast<long long>(full ? subsets.models.size() : term.models))
            .number(kP, term.weight)
            .number(kMean, full ? c.average.fullEstimate : c.average.estimate)
            .number(kVariance, se * se)
            .write(out);
      }
    }
  }
}

}  // namespace sylvara
