#pragma once

// The JSON document's one description: for every results struct, its members' keys, the fields
// they hold, their order and layout, declared once and walked by the writer (json_report.cpp),
// the reader of sylvara pool (results_from_json.cpp) and the list of keys (json_schema_keys.cpp),
// so that none of them can name a member the others do not.
//
// Each describe function takes an Io and the struct (const for the writer). An Io has, for a
// member named `key`:
//   number(key, x)                  double, or std::optional<double> (null when empty)
//   integer(key, n)                 int or std::size_t (a count from 0)
//   integerOrNull(key, n, present)  n, or null when !present (read back as 0)
//   position(key, n)                a 1-based position
//   string(key, s), boolean(key, b), constant(key, text)
//   choice(key, value, table, expected)    one of the names of `table`
//   object(key, layout, f)          an object whose members f(io) describes
//   nullable(key, opt, layout, f)   an object f(io, value) describes, or null
//   omittable(key, opt, f)          an object f(io, value) describes, or no member at all
//   array(key, vector, layout, f)   objects f(io, element) describes, each laid out by `layout`
//   numbers(key, vector)            numbers on one line
//   matrix(key, vector, columns)    a row-major matrix as an array of rows, on one line
//   entries(key, spill, f)          objects already written, each described by f(io, outcome)
// and, for members that only one direction knows:
//   when(probe, flag, f)            members f(io) written when flag; read when `probe` is there
//   writeOnly(f), writeOnlyIf(opt, f)  figures derived from others, or that pool does not read
//   readOnly(f)                     what the reader derives from the figures it read, with
//                                   assign(field, value) for a field that no member holds
//   readApart(key, ptr, f)          a member written when ptr is set and read by other functions
//   digest(key, ptr)                written when ptr is set: the SHA-256 of the document's text
//                                   up to the end of the member before it; checked by pool

#include <optional>
#include <string>
#include <vector>

#include "meta/publication_bias.h"
#include "multilevel/all_subsets.h"
#include "multilevel/leave_one_out.h"
#include "multilevel/multilevel_analysis.h"
#include "multilevel/multilevel_bias.h"
#include "outputs/heterogeneity_shares.h"
#include "outputs/run_results.h"
#include "outputs/sample_results.h"

namespace sylvara::json_schema {

/// How an object stands in the document: one member a line, or all on one line.
enum class Layout { kBlock, kInline };

/// One name of a member whose value is one of a few strings.
template <class T>
struct Choice {
  const char* name;
  T value;
};

inline constexpr Choice<Estimation> kMethods[] = {{"REML", Estimation::kReml},
                                                  {"ML", Estimation::kMl}};
inline constexpr Choice<SamplingKind> kSamplingKinds[] = {
    {"diagonal", SamplingKind::kDiagonal},
    {"rho", SamplingKind::kRho},
    {"sharedControl", SamplingKind::kSharedControl},
    {"file", SamplingKind::kFile}};
inline constexpr Choice<bool> kRoutes[] = {{"dense", true}, {"tree", false}};
inline constexpr Choice<CoefficientTest> kCoefficientTests[] = {{"z", CoefficientTest::kZ},
                                                                {"t", CoefficientTest::kT}};
inline constexpr Choice<RobustType> kRobustTypes[] = {{"CR1", RobustType::kCR1},
                                                      {"CR2", RobustType::kCR2}};
inline constexpr Choice<DegreesRule> kDegreesRules[] = {{"residual", DegreesRule::kResidual},
                                                        {"contain", DegreesRule::kContain}};

/// The levels of section D under their names in the document.
inline std::vector<Choice<MultilevelLevel>> levelChoices() {
  std::vector<Choice<MultilevelLevel>> levels;
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    const auto level = static_cast<MultilevelLevel>(l);
    levels.push_back({levelName(level), level});
  }
  return levels;
}

/// TEST: "Q", "df", "p", and "I2", "H2" (null unless df > 0), which derive from them.
template <class Io, class Test>
void testMembers(Io& io, Test& t) {
  io.number("Q", t.q);
  io.integer("df", t.df);
  io.number("p", t.p);
  io.writeOnly([&](auto& w) {
    const std::optional<HeterogeneityShares> shares = heterogeneityShares(t);
    w.number("I2", shares ? std::optional<double>(shares->i2) : std::nullopt);
    w.number("H2", shares ? std::optional<double>(shares->h2) : std::nullopt);
  });
}

/// TEST as the member `key`.
template <class Io, class Test>
void test(Io& io, const char* key, Test& t) {
  io.object(key, Layout::kBlock, [&](auto& o) { testMembers(o, t); });
}

/// TEST as the member `key`, or null.
template <class Io, class Test>
void nullableTest(Io& io, const char* key, Test& t) {
  io.nullable(key, t, Layout::kBlock, [](auto& o, auto& value) { testMembers(o, value); });
}

/// POOLED, with "group" first in a group's row.
template <class Io, class Row>
void pooledMembers(Io& io, Row& row, bool withGroup) {
  if (withGroup) {
    io.string("group", row.label);
  }
  io.integer("k", row.count);
  io.number("mean", row.estimate.mean);
  io.number("variance", row.estimate.variance);
  io.writeOnly([&](auto& w) {
    w.number("lower", row.lower());
    w.number("upper", row.upper());
  });
  io.number("zSquared", row.estimate.zSquared);
  io.integer("df", row.zTest.df);
  io.number("p", row.zTest.p);
  io.readOnly([&](auto& r) { r.assign(row.zTest.q, row.estimate.zSquared); });
}

/// {"all": POOLED, "groups": [POOLED with "group", ...]} as the member `key`.
template <class Io, class Row, class Rows>
void pooledBlock(Io& io, const char* key, Row& all, Rows& groups) {
  io.object(key, Layout::kBlock, [&](auto& b) {
    b.object("all", Layout::kBlock, [&](auto& o) { pooledMembers(o, all, false); });
    b.array("groups", groups, Layout::kBlock,
            [](auto& o, auto& row) { pooledMembers(o, row, true); });
  });
}

/// SECTION: the figures of section A or B.
template <class Io, class Analysis>
void sectionMembers(Io& io, Analysis& a) {
  io.object("heterogeneity", Layout::kBlock, [&](auto& h) {
    test(h, "between", a.between);
    test(h, "within", a.within);
    nullableTest(h, "withinAdjusted", a.withinAdjusted);
    h.integer("polytomies", a.polytomies);
    h.array("groups", a.groups, Layout::kBlock, [](auto& o, auto& g) {
      o.string("group", g.label);
      o.integer("k", g.count);
      testMembers(o, g.test);
      nullableTest(o, "adjusted", g.adjusted);
      o.integer("polytomies", g.polytomies);
    });
    h.writeOnly([&](auto& w) {
      ChiSquareTest total = totalHeterogeneity(a);
      test(w, "total", total);
    });
    h.readOnly([&](auto& r) {
      r.object("total", Layout::kBlock, [&](auto& o) { o.number("Q", a.total); });
    });
    test(h, "randomBetween", a.betweenRandom);
  });
  io.number("tau2", a.tau2);
  io.object("pooled", Layout::kBlock, [&](auto& p) {
    pooledBlock(p, "fixed", a.fixedAll, a.fixedGroups);
    pooledBlock(p, "random", a.randomAll, a.randomGroups);
  });
  io.object("fit", Layout::kBlock, [&](auto& f) {
    f.integer("studyCount", a.summary.studyCount);
    f.number("qFixed", a.summary.qFixed);
    f.number("qRandom", a.summary.qRandom);
    f.number("logLikFixed", a.summary.logLikFixed);
    f.number("logLikRandom", a.summary.logLikRandom);
  });
  io.integer("polyLines", a.polyLines);
}

/// One row of section C.
template <class Io, class Fit>
void modelFitMembers(Io& io, Fit& fit) {
  io.number("aicFixed", fit.aicFixed);
  io.number("aicRandom", fit.aicRandom);
  io.number("devianceFixed", fit.devianceFixed);
  io.number("devianceRandom", fit.devianceRandom);
}

/// Section C: the traditional and the phylogenetic model.
template <class Io, class Comparison>
void comparisonMembers(Io& io, Comparison& c) {
  io.object("traditional", Layout::kBlock, [&](auto& o) { modelFitMembers(o, c.traditional); });
  io.object("phylogenetic", Layout::kBlock, [&](auto& o) { modelFitMembers(o, c.phylogenetic); });
}

/// One variance component of section D; the reader takes its level from the name.
template <class Io, class Component>
void componentMembers(Io& io, Component& c) {
  io.readOnly([&](auto& r) {
    r.choice("level", c.level, levelChoices(), "the name of a level of section D");
  });
  io.string("level", c.name);
  io.number("sigma2", c.sigma2);
  io.number("ciLower", c.ciLower);
  io.number("ciUpper", c.ciUpper);
  io.integer("levels", c.levels);
  io.number("I2", c.i2);
}

/// One coefficient of section D's fixed part.
template <class Io, class Coefficient>
void coefficientMembers(Io& io, Coefficient& c) {
  io.string("name", c.name);
  io.string("group", c.group);
  io.integer("effects", c.effects);
  io.number("estimate", c.estimate);
  io.number("se", c.se);
  io.number("ciLower", c.lower);
  io.number("ciUpper", c.upper);
  io.number("z", c.z);
  io.number("p", c.p);
  io.integerOrNull("df", c.df, c.df > 0);
  io.omittable("robust", c.robust, [](auto& o, auto& robust) {
    o.number("se", robust.se);
    o.number("t", robust.t);
    o.number("df", robust.df);
    o.number("p", robust.p);
    o.number("ciLower", robust.lower);
    o.number("ciUpper", robust.upper);
    o.choice("type", robust.type, kRobustTypes, "CR1 or CR2");
  });
}

/// The location-scale model's figures (--scale-mods): its γ, a null SE where the observed
/// information gives none, and the likelihood-ratio test against one observation variance.
template <class Io, class Scale>
void locationScaleMembers(Io& io, Scale& scale) {
  io.array("scaleCoefficients", scale.coefficients, Layout::kInline, [](auto& o, auto& c) {
    o.string("name", c.name);
    o.number("estimate", c.estimate);
    o.number("se", c.se);
    o.number("z", c.z);
    o.number("p", c.p);
    o.number("ciLower", c.lower);
    o.number("ciUpper", c.upper);
  });
  io.number("logLikHomoscedastic", scale.logLikHomoscedastic);
  io.number("LRT", scale.lrt);
  io.integer("LRTdf", scale.lrtDf);
  io.number("LRTp", scale.lrtP);
  io.boolean("diverged", scale.diverged);
}

inline constexpr Choice<EvolutionModel> kEvolutionModels[] = {
    {"lambda", EvolutionModel::kLambda},
    {"kappa", EvolutionModel::kKappa},
    {"delta", EvolutionModel::kDelta},
    {"OU", EvolutionModel::kOrnsteinUhlenbeck}};

/// Section D's model of evolution (--evolution), when not Brownian motion.
template <class Io, class Evolution>
void evolutionMembers(Io& io, Evolution& e) {
  io.choice("model", e.model, kEvolutionModels, "lambda, kappa, delta or OU");
  io.writeOnly([&](auto& w) { w.constant("parameter", evolutionParameterName(e.model)); });
  io.boolean("identified", e.identified);
  io.number("estimate", e.estimate);
  io.number("ciLower", e.ciLower);
  io.number("ciUpper", e.ciUpper);
  io.number("lowerBound", e.lowerBound);
  io.number("upperBound", e.upperBound);
  io.number("LRT", e.lrt);
  io.number("LRTp", e.lrtP);
}

/// Section D's fit, as every run with --multilevel and every tree of a sample writes it.
template <class Io, class Fit>
void multilevelMembers(Io& io, Fit& r) {
  io.choice("method", r.method, kMethods, nullptr);
  bool converged = true;  // a fit that does not converge ends the run instead
  io.boolean("converged", converged);
  io.integer("iterations", r.iterations);
  io.integer("effects", r.effects);
  io.integer("species", r.species);
  io.integer("studies", r.studies);
  // Absent from documents written before V could be given, which took diag(v).
  io.omittable("samplingCovariance", r.sampling, [](auto& o, auto& v) {
    o.choice("kind", v.kind, kSamplingKinds, "diagonal, rho, sharedControl or file");
    o.number("rho", v.rho);
    o.integer("clusters", v.clusters);
    o.integer("largestBlock", v.largestBlock);
  });
  io.number("logLik", r.logLik);
  io.number("deviance", r.deviance);
  io.number("AIC", r.aic);
  io.number("BIC", r.bic);
  io.number("AICc", r.aicc);
  io.array("varianceComponents", r.components, Layout::kInline,
           [](auto& o, auto& c) { componentMembers(o, c); });
  io.number("typicalSamplingVariance", r.typicalVariance);
  io.number("I2total", r.i2Total);
  io.number("H2phylogeny", r.h2Phylogeny);
  io.number("phylogenyLRT", r.lrtPhylogeny);
  io.number("phylogenyLRTp", r.lrtPhylogenyP);
  io.omittable("evolution", r.evolution, [](auto& o, auto& e) { evolutionMembers(o, e); });
  io.choice("test", r.test, kCoefficientTests, nullptr);
  // "dfs" is null under the z test, which has no degrees of freedom to choose.
  io.writeOnly([&](auto& w) {
    if (r.test == CoefficientTest::kT) {
      w.choice("dfs", r.dfs, kDegreesRules, nullptr);
    } else {
      w.number("dfs", std::optional<double>());
    }
  });
  io.readOnly([&](auto& reader) {
    if (r.test == CoefficientTest::kT) {
      reader.choice("dfs", r.dfs, kDegreesRules, nullptr);
    } else {
      std::optional<double> none;
      reader.number("dfs", none);
    }
  });
  io.array("coefficients", r.coefficients, Layout::kInline,
           [](auto& o, auto& c) { coefficientMembers(o, c); });
  io.matrix("vcov", r.betaCovariance, r.coefficients.size());
  io.number("predictionLower", r.predictionLower);
  io.number("predictionUpper", r.predictionUpper);
  io.number("QE", r.qe);
  io.integer("QEdf", r.qeDf);
  io.number("QEp", r.qeP);
  io.number("QM", r.qm);
  io.integerOrNull("QMdf", r.qmDf, r.qm.has_value());
  io.number("QMp", r.qmP);
  io.number("F", r.qmF);
  io.integerOrNull("QMdf2", r.qmDf2, r.qmF.has_value());
  io.omittable("robust", r.robust, [&r](auto& o, auto& robust) {
    o.choice("type", robust.type, kRobustTypes, "CR1 or CR2");
    o.string("cluster", robust.clusterColumn);
    o.integer("clusters", robust.clusters);
    o.matrix("vcov", robust.covariance, r.coefficients.size());
  });
  // Read after "robust", into it; a QMrobust without it has nowhere to go.
  std::optional<RobustWald> nowhere;
  auto& qm = r.robust ? r.robust->qm : nowhere;
  io.omittable("QMrobust", qm, [&r](auto& o, auto& test) {
    o.number("F", test.f);
    o.number("df1", test.df1);
    o.number("df2", test.df2);
    o.number("p", test.p);
    o.writeOnly([&](auto& w) {
      w.choice("type", r.robust ? r.robust->type : RobustType::kCR1, kRobustTypes, nullptr);
    });
  });
  io.when("R2marginal", r.moderated, [&](auto& m) {
    m.number("R2marginal", r.r2Marginal);
    m.array("moderatorTests", r.moderatorTests, Layout::kInline, [](auto& o, auto& t) {
      o.string("name", t.name);
      o.number("QM", t.qm);
      o.integer("QMdf", t.df);
      o.number("QMp", t.p);
      o.number("F", t.f);
      o.integerOrNull("QMdf2", t.df2, t.f.has_value());
    });
  });
  io.omittable("locationScale", r.scale,
               [](auto& o, auto& scale) { locationScaleMembers(o, scale); });
  io.choice("route", r.dense, kRoutes, nullptr);
  io.integer("spanningStudies", r.spanningStudies);
}

/// A slope's test: "slope", "se", "p".
template <class Io>
void slopeMembers(Io& io, const SlopeTest& s) {
  io.number("slope", s.slope);
  io.number("se", s.se);
  io.number("p", s.p);
}

/// Section D's tests of publication bias (--bias-tests), after the fit's members.
template <class Io>
void multilevelBiasMembers(Io& io, const MultilevelBias& b) {
  io.nullable("egger", b.egger, Layout::kInline,
              [](auto& o, const SlopeTest& s) { slopeMembers(o, s); });
  io.nullable("petpeese", b.petPeese, Layout::kInline, [](auto& o, const PetPeese& p) {
    o.number("estimate", p.estimate);
    o.number("se", p.se);
    o.string("method", p.method);
    o.number("petP", p.petP);
  });
  io.nullable("timeLag", b.timeLag, Layout::kInline,
              [](auto& o, const SlopeTest& s) { slopeMembers(o, s); });
}

/// Section D's refits (--sensitivity), after the bias tests.
template <class Io>
void leaveOneOutMembers(Io& io, const LeaveOneOut& l) {
  io.object("leaveOneOut", Layout::kBlock, [&](auto& o) {
    for (const auto& [key, rows] :
         {std::pair<const char*, const std::vector<LeftOut>&>("species", l.species),
          {"study", l.study},
          {"clade", l.clade}}) {
      o.array(key, rows, Layout::kInline, [key = key](auto& e, const LeftOut& row) {
        e.string(key, row.name);
        e.integer("effects", row.effects);
        e.number("estimate", row.estimate);
        e.number("sigma2phylogeny", row.sigma2Phylogeny);
        e.number("deltaEstimate", row.deltaEstimate);
        e.number("deltaSigma2", row.deltaSigma2);
      });
    }
  });
  io.numbers("cooksDistance", l.cooksDistance);
}

/// Section D's models of every subset of its moderators (--all-subsets), after the refits.
template <class Io>
void allSubsetsMembers(Io& io, const AllSubsets& s) {
  io.object("allSubsets", Layout::kBlock, [&](auto& o) {
    o.integer("effects", s.effects);
    o.integer("maxTerms", s.maxTerms);
    o.array("models", s.models, Layout::kInline, [&s](auto& e, const SubsetModel& m) {
      std::string terms;
      for (std::size_t t : m.terms) {
        terms += (terms.empty() ? "" : " + ") + s.termNames[t];
      }
      e.string("terms", terms);
      e.boolean("fitted", m.fitted);
      e.number("logLik", m.logLik);
      e.integer("k", m.parameters);
      e.number("AICc", m.aicc);
      e.number("deltaAICc", m.deltaAicc);
      e.number("weight", m.weight);
    });
    o.array("terms", s.terms, Layout::kBlock, [](auto& e, const AveragedTerm& t) {
      e.string("term", t.name);
      e.number("weight", t.weight);
      e.integer("models", t.models);
      e.array("coefficients", t.coefficients, Layout::kInline,
              [](auto& c, const AveragedCoefficient& a) {
                c.string("name", a.name);
                c.number("estimate", a.average.estimate);
                c.number("se", a.average.se);
                c.number("fullEstimate", a.average.fullEstimate);
                c.number("fullSe", a.average.fullSe);
              });
    });
  });
}

/// Section A's tests of publication bias (--bias-tests), all on one line.
template <class Io>
void sectionABiasMembers(Io& io, const EggerRegression& egger, const FailSafeNumber& failSafe) {
  io.object("egger", Layout::kInline, [&](auto& o) {
    o.number("intercept", egger.intercept);
    o.number("slope", egger.slope);
    o.number("se", egger.se);
    o.number("t", egger.t);
    o.integer("df", egger.df);
    o.number("p", egger.p);
  });
  io.object("failSafe", Layout::kInline, [&](auto& o) {
    o.number("number", failSafe.number);
    o.number("z", failSafe.z);
    o.number("p", failSafe.p);
  });
}

/// How the trees of a sample were analysed.
template <class Io, class Settings>
void settingsMembers(Io& io, Settings& s) {
  io.boolean("dense", s.dense);
  io.boolean("multilevel", s.multilevel);
}

/// sectionE.fingerprint: digests of the inputs and the options that change figures.
template <class Io, class Fingerprint>
void fingerprintMembers(Io& io, Fingerprint& f) {
  io.string("treeFileSha256", f.treeFile);
  io.string("dataFileSha256", f.dataFile);
  io.string("options", f.options);
}

/// One element of sectionE.perTree: what a run of that tree alone writes of its sections.
template <class Io, class Outcome>
void treeEntryMembers(Io& io, Outcome& outcome) {
  io.position("tree", outcome.tree);
  io.object("sectionB", Layout::kBlock, [&](auto& o) { sectionMembers(o, outcome.phylogenetic); });
  io.object("sectionC", Layout::kBlock, [&](auto& o) { comparisonMembers(o, outcome.comparison); });
  io.omittable("sectionD", outcome.multilevel, [](auto& o, auto& d) { multilevelMembers(o, d); });
}

/// RUBIN, after its label when it has one.
template <class Io>
void rubinMembers(Io& io, const RubinPooled& r) {
  io.number("mean", r.mean);
  io.number("withinVariance", r.withinVariance);
  io.number("betweenVariance", r.betweenVariance);
  io.number("totalVariance", r.totalVariance);
  io.number("df", r.df);
  io.number("riv", r.riv);
  io.number("fmi", r.fmi);
  io.number("lower", r.lower);
  io.number("upper", r.upper);
}

/// {"all": RUBIN, "groups": [RUBIN with "group", ...]} as the member `key`.
template <class Io>
void rubinBlock(Io& io, const char* key, const RubinRow& all, const std::vector<RubinRow>& groups) {
  io.object(key, Layout::kBlock, [&](auto& b) {
    b.object("all", Layout::kBlock, [&](auto& o) { rubinMembers(o, all.rubin); });
    b.array("groups", groups, Layout::kBlock, [](auto& o, const RubinRow& row) {
      o.string("group", row.label);
      rubinMembers(o, row.rubin);
    });
  });
}

/// SPREAD, after its label when it has one.
template <class Io>
void spreadMembers(Io& io, const Spread& s) {
  io.number("mean", s.mean);
  io.number("median", s.median);
  io.number("lower", s.lower);
  io.number("upper", s.upper);
}

/// SPREAD as the member `key`.
template <class Io>
void spread(Io& io, const char* key, const Spread& s) {
  io.object(key, Layout::kBlock, [&](auto& o) { spreadMembers(o, s); });
}

/// An array of SPREAD, each after its label under `labelKey`.
template <class Io>
void labelledSpreads(Io& io, const char* key, const char* labelKey,
                     const std::vector<SpreadRow>& rows) {
  io.array(key, rows, Layout::kBlock, [labelKey](auto& o, const SpreadRow& row) {
    o.string(labelKey, row.label);
    spreadMembers(o, row.spread);
  });
}

/// Tree positions as the numbers of a JSON array.
inline std::vector<double> positionsAsNumbers(const std::vector<std::size_t>& trees) {
  return std::vector<double>(trees.begin(), trees.end());
}

/// Section D's model of evolution over the trees: its parameter's spread on the trees that
/// identified it (null on none) and the trees with a flat profile.
template <class Io>
void evolutionSpreadMembers(Io& io, const EvolutionSpread& e) {
  io.choice("model", e.model, kEvolutionModels, nullptr);
  io.constant("parameter", evolutionParameterName(e.model));
  io.integer("identified", e.identified);
  io.nullable("estimate", e.estimate, Layout::kBlock,
              [](auto& o, const Spread& s) { spreadMembers(o, s); });
  io.numbers("notIdentifiedTrees", positionsAsNumbers(e.notIdentified));
}

/// sectionE.pooled: the figures pooled over the trees.
template <class Io>
void pooledSampleMembers(Io& io, const PooledSample& p) {
  io.object("sectionB", Layout::kBlock, [&](auto& b) {
    rubinBlock(b, "fixed", p.fixedAll, p.fixedGroups);
    rubinBlock(b, "random", p.randomAll, p.randomGroups);
    b.object("heterogeneity", Layout::kBlock, [&](auto& h) {
      spread(h, "between", p.between);
      spread(h, "within", p.within);
      labelledSpreads(h, "groups", "group", p.groups);
      spread(h, "total", p.total);
      spread(h, "randomBetween", p.randomBetween);
    });
  });
  io.object("sectionC", Layout::kBlock, [&](auto& c) {
    c.object("phylogenetic", Layout::kBlock, [&](auto& f) {
      spread(f, "aicFixed", p.aicFixed);
      spread(f, "aicRandom", p.aicRandom);
      spread(f, "devianceFixed", p.devianceFixed);
      spread(f, "devianceRandom", p.devianceRandom);
    });
  });
  io.when("sectionD", p.multilevel, [&](auto& m) {
    m.object("sectionD", Layout::kBlock, [&](auto& d) {
      d.array("coefficients", p.coefficients, Layout::kBlock, [](auto& o, const CoefficientRow& c) {
        o.string("name", c.name);
        rubinMembers(o, c.rubin);
        o.writeOnlyIf(c.robust, [&c](auto& w, const RubinPooled& robust) {
          w.object("robust", Layout::kInline, [&](auto& r) {
            rubinMembers(r, robust);
            r.choice("type", c.robustType, kRobustTypes, nullptr);
          });
        });
      });
      labelledSpreads(d, "varianceComponents", "level", p.components);
      d.object("fit", Layout::kBlock, [&](auto& f) {
        spread(f, "AIC", p.multilevelAic);
        spread(f, "deviance", p.multilevelDeviance);
        spread(f, "QE", p.multilevelQe);
      });
      d.writeOnlyIf(p.evolution, [](auto& w, const EvolutionSpread& e) {
        w.object("evolution", Layout::kBlock, [&](auto& o) { evolutionSpreadMembers(o, e); });
      });
      d.when("scaleCoefficients", !p.scale.empty(), [&](auto& sc) {
        sc.array("scaleCoefficients", p.scale, Layout::kBlock, [](auto& o, const ScaleRow& c) {
          o.string("name", c.name);
          rubinMembers(o, c.rubin);
        });
        sc.numbers("scaleDivergedTrees", positionsAsNumbers(p.scaleDiverged));
      });
    });
  });
}

/// Section E: the trees, how they were analysed, each tree's entry and the pooled figures.
template <class Io>
void sectionEMembers(Io& io, const SampleResults& s) {
  io.integer("trees", s.pooled.trees);
  io.object("analysis", Layout::kBlock, [&](auto& a) { settingsMembers(a, s.settings); });
  io.omittable("fingerprint", s.settings.fingerprint,
               [](auto& o, auto& f) { fingerprintMembers(o, f); });
  io.entries("perTree", s.jsonEntries,
             [](auto& o, auto& outcome) { treeEntryMembers(o, outcome); });
  io.writeOnly([&](auto& w) {
    w.object("pooled", Layout::kBlock, [&](auto& o) { pooledSampleMembers(o, s.pooled); });
  });
}

/// The whole document of a run.
template <class Io, class Run>
void documentMembers(Io& io, Run& r) {
  io.constant("program", "Sylvara");
  io.string("version", r.version);
  io.string("treeFile", r.treeFile);
  io.string("dataFile", r.dataFile);
  io.object("tree", Layout::kBlock, [&](auto& t) {
    t.integer("tips", r.tree.tips);
    t.boolean("ultrametric", r.tree.ultrametric);
    t.integer("polytomies", r.tree.polytomies);
  });
  io.array("studies", r.studies, Layout::kInline, [](auto& o, auto& s) {
    o.string("species", s.species);
    o.number("effectSize", s.effectSize);
    o.number("variance", s.variance);
    o.string("group", s.group);
  });
  io.object("sectionA", Layout::kBlock, [&](auto& o) { sectionMembers(o, r.traditional); });
  io.writeOnlyIf(r.sectionAEgger, [&](auto& w, const EggerRegression& egger) {
    w.writeOnlyIf(r.sectionAFailSafe, [&](auto& v, const FailSafeNumber& failSafe) {
      v.object("sectionABias", Layout::kInline,
               [&](auto& o) { sectionABiasMembers(o, egger, failSafe); });
    });
  });
  io.object("sectionB", Layout::kBlock, [&](auto& o) { sectionMembers(o, r.phylogenetic); });
  io.object("sectionC", Layout::kBlock, [&](auto& o) { comparisonMembers(o, r.comparison); });
  io.omittable("sectionD", r.multilevel, [&](auto& o, auto& d) {
    multilevelMembers(o, d);
    o.writeOnlyIf(r.multilevelBias,
                  [](auto& w, const MultilevelBias& b) { multilevelBiasMembers(w, b); });
    o.writeOnlyIf(r.leaveOneOut, [](auto& w, const LeaveOneOut& l) { leaveOneOutMembers(w, l); });
    o.writeOnlyIf(r.allSubsets, [](auto& w, const AllSubsets& s) { allSubsetsMembers(w, s); });
  });
  io.readApart("sectionE", r.sample,
               [](auto& o, const SampleResults& s) { sectionEMembers(o, s); });
  io.digest("checksum", r.sample);
}

}  // namespace sylvara::json_schema
