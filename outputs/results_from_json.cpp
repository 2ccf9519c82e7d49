#include "outputs/results_from_json.h"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "base/errors.h"

namespace sylvara {

namespace {

// A value of the document with its path ("sectionB.pooled.fixed.all"), for messages.
class Field {
 public:
  Field(const JsonValue& value, std::string path, const std::string& fileName)
      : value_(value), path_(std::move(path)), fileName_(fileName) {}

  Field member(const char* key) const {
    if (value_.kind != JsonValue::Kind::kObject) {
      fail("expected an object");
    }
    const JsonValue* found = value_.find(key);
    if (found == nullptr) {
      fail(std::string("the member \"") + key + "\" is missing");
    }
    return Field(*found, path_.empty() ? key : path_ + "." + key, fileName_);
  }

  bool isNull() const { return value_.kind == JsonValue::Kind::kNull; }

  double number() const {
    if (isNull()) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (value_.kind != JsonValue::Kind::kNumber) {
      fail("expected a number");
    }
    double x = 0.0;
    const char* begin = value_.text.data();
    const char* end = begin + value_.text.size();
    const std::from_chars_result r = std::from_chars(begin, end, x);
    if (r.ec != std::errc() || r.ptr != end) {
      fail("the number " + value_.text + " is beyond the double range");
    }
    return x;
  }

  std::optional<double> optionalNumber() const {
    if (isNull()) {
      return std::nullopt;
    }
    return number();
  }

  long long integer() const {
    long long n = 0;
    const char* begin = value_.text.data();
    const char* end = begin + value_.text.size();
    if (value_.kind != JsonValue::Kind::kNumber || std::from_chars(begin, end, n).ptr != end) {
      fail("expected a whole number");
    }
    return n;
  }

  int integer32() const {
    const long long n = integer();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      fail("the number " + value_.text + " is too large");
    }
    return static_cast<int>(n);
  }

  std::optional<Field> optionalMember(const char* key) const {
    if (value_.kind != JsonValue::Kind::kObject) {
      fail("expected an object");
    }
    const JsonValue* found = value_.find(key);
    if (found == nullptr) {
      return std::nullopt;
    }
    return Field(*found, path_.empty() ? key : path_ + "." + key, fileName_);
  }

  std::size_t count() const {
    const long long n = integer();
    if (n < 0) {
      fail("expected a count from 0");
    }
    return static_cast<std::size_t>(n);
  }

  std::string string() const {
    if (value_.kind != JsonValue::Kind::kString) {
      fail("expected a string");
    }
    return value_.text;
  }

  bool boolean() const {
    if (value_.kind != JsonValue::Kind::kBoolean) {
      fail("expected true or false");
    }
    return value_.boolean;
  }

  std::vector<Field> elements() const {
    if (value_.kind != JsonValue::Kind::kArray) {
      fail("expected an array");
    }
    std::vector<Field> out;
    for (std::size_t i = 0; i < value_.elements.size(); ++i) {
      out.emplace_back(value_.elements[i], path_ + "[" + std::to_string(i) + "]", fileName_);
    }
    return out;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw InputError(fileName_ + ": " + (path_.empty() ? "the document" : path_) + ": " + what);
  }

 private:
  const JsonValue& value_;
  std::string path_;
  const std::string& fileName_;
};

ChiSquareTest testFrom(const Field& f) {
  ChiSquareTest t;
  t.q = f.member("Q").number();
  t.df = f.member("df").integer32();
  t.p = f.member("p").optionalNumber();
  return t;
}

std::optional<ChiSquareTest> optionalTestFrom(const Field& f) {
  if (f.isNull()) {
    return std::nullopt;
  }
  return testFrom(f);
}

PooledRow pooledFrom(const Field& f, bool withGroup) {
  PooledRow row;
  if (withGroup) {
    row.label = f.member("group").string();
  }
  row.count = f.member("k").integer32();
  row.estimate.mean = f.member("mean").number();
  row.estimate.variance = f.member("variance").number();
  row.estimate.zSquared = f.member("zSquared").number();
  row.zTest.q = row.estimate.zSquared;
  row.zTest.df = f.member("df").integer32();
  row.zTest.p = f.member("p").optionalNumber();
  return row;
}

void pooledBlockFrom(const Field& f, PooledRow* all, std::vector<PooledRow>* groups) {
  *all = pooledFrom(f.member("all"), false);
  for (const Field& g : f.member("groups").elements()) {
    groups->push_back(pooledFrom(g, true));
  }
}

AnalysisResult sectionFrom(const Field& f) {
  AnalysisResult a;
  const Field h = f.member("heterogeneity");
  a.between = testFrom(h.member("between"));
  a.within = testFrom(h.member("within"));
  a.withinAdjusted = optionalTestFrom(h.member("withinAdjusted"));
  a.polytomies = h.member("polytomies").integer32();
  for (const Field& g : h.member("groups").elements()) {
    GroupHeterogeneity group;
    group.label = g.member("group").string();
    group.count = g.member("k").integer32();
    group.test = testFrom(g);
    group.adjusted = optionalTestFrom(g.member("adjusted"));
    group.polytomies = g.member("polytomies").integer32();
    a.groups.push_back(std::move(group));
  }
  a.total = h.member("total").member("Q").number();
  a.betweenRandom = testFrom(h.member("randomBetween"));
  a.tau2 = f.member("tau2").number();
  const Field pooled = f.member("pooled");
  pooledBlockFrom(pooled.member("fixed"), &a.fixedAll, &a.fixedGroups);
  pooledBlockFrom(pooled.member("random"), &a.randomAll, &a.randomGroups);
  const Field fit = f.member("fit");
  a.summary.studyCount = fit.member("studyCount").integer32();
  a.summary.qFixed = fit.member("qFixed").number();
  a.summary.qRandom = fit.member("qRandom").number();
  a.summary.logLikFixed = fit.member("logLikFixed").number();
  a.summary.logLikRandom = fit.member("logLikRandom").number();
  a.polyLines = f.member("polyLines").integer32();
  return a;
}

MultilevelLevel levelFrom(const Field& f) {
  const std::string name = f.string();
  for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
    const auto level = static_cast<MultilevelLevel>(l);
    if (name == levelName(level)) {
      return level;
    }
  }
  f.fail("expected the name of a level of section D");
}

// Section D as sectionDJson writes it; its bias tests and refits, which only the run of one
// tree computes, are not read.
MultilevelResult multilevelFrom(const Field& f) {
  MultilevelResult r;
  const std::string method = f.member("method").string();
  if (method != "REML" && method != "ML") {
    f.member("method").fail("expected \"REML\" or \"ML\"");
  }
  r.method = method == "REML" ? Estimation::kReml : Estimation::kMl;
  r.converged = f.member("converged").boolean();
  r.iterations = f.member("iterations").integer32();
  r.effects = f.member("effects").count();
  r.species = f.member("species").count();
  r.studies = f.member("studies").count();
  r.logLik = f.member("logLik").number();
  r.deviance = f.member("deviance").number();
  r.aic = f.member("AIC").number();
  r.bic = f.member("BIC").number();
  r.aicc = f.member("AICc").number();
  for (const Field& c : f.member("varianceComponents").elements()) {
    VarianceComponent v;
    v.level = levelFrom(c.member("level"));
    v.name = c.member("level").string();
    v.sigma2 = c.member("sigma2").number();
    v.ciLower = c.member("ciLower").optionalNumber();
    v.ciUpper = c.member("ciUpper").optionalNumber();
    v.levels = c.member("levels").count();
    v.i2 = c.member("I2").number();
    r.components.push_back(std::move(v));
  }
  r.typicalVariance = f.member("typicalSamplingVariance").number();
  r.i2Total = f.member("I2total").number();
  r.h2Phylogeny = f.member("H2phylogeny").optionalNumber();
  r.lrtPhylogeny = f.member("phylogenyLRT").number();
  r.lrtPhylogenyP = f.member("phylogenyLRTp").number();
  for (const Field& c : f.member("coefficients").elements()) {
    MultilevelCoefficient m;
    m.name = c.member("name").string();
    m.group = c.member("group").string();
    m.effects = c.member("effects").count();
    m.estimate = c.member("estimate").number();
    m.se = c.member("se").number();
    m.lower = c.member("ciLower").number();
    m.upper = c.member("ciUpper").number();
    m.z = c.member("z").number();
    m.p = c.member("p").number();
    r.coefficients.push_back(std::move(m));
  }
  r.predictionLower = f.member("predictionLower").optionalNumber();
  r.predictionUpper = f.member("predictionUpper").optionalNumber();
  r.qe = f.member("QE").number();
  r.qeDf = f.member("QEdf").integer32();
  r.qeP = f.member("QEp").optionalNumber();
  r.qm = f.member("QM").optionalNumber();
  r.qmDf = f.member("QMdf").isNull() ? 0 : f.member("QMdf").integer32();
  r.qmP = f.member("QMp").optionalNumber();
  if (const std::optional<Field> r2 = f.optionalMember("R2marginal")) {
    r.moderated = true;
    r.r2Marginal = r2->optionalNumber();
    for (const Field& t : f.member("moderatorTests").elements()) {
      ModeratorTest test;
      test.name = t.member("name").string();
      test.qm = t.member("QM").number();
      test.df = t.member("QMdf").integer32();
      test.p = t.member("QMp").number();
      r.moderatorTests.push_back(std::move(test));
    }
  }
  const std::string route = f.member("route").string();
  if (route != "dense" && route != "tree") {
    f.member("route").fail("expected \"dense\" or \"tree\"");
  }
  r.dense = route == "dense";
  r.spanningStudies = f.member("spanningStudies").count();
  return r;
}

ModelFit modelFitFrom(const Field& f) {
  ModelFit fit;
  fit.aicFixed = f.member("aicFixed").number();
  fit.aicRandom = f.member("aicRandom").number();
  fit.devianceFixed = f.member("devianceFixed").number();
  fit.devianceRandom = f.member("devianceRandom").number();
  return fit;
}

ModelComparison comparisonFrom(const Field& f) {
  return {modelFitFrom(f.member("traditional")), modelFitFrom(f.member("phylogenetic"))};
}

}  // namespace

RunResults runResultsFromJson(const JsonValue& document, const std::string& fileName) {
  const Field doc(document, "", fileName);
  if (doc.member("program").string() != "Sylvara") {
    doc.member("program").fail("expected \"Sylvara\"");
  }
  RunResults r;
  r.version = doc.member("version").string();
  r.treeFile = doc.member("treeFile").string();
  r.dataFile = doc.member("dataFile").string();
  const Field tree = doc.member("tree");
  r.tree.tips = tree.member("tips").integer32();
  r.tree.ultrametric = tree.member("ultrametric").boolean();
  r.tree.polytomies = tree.member("polytomies").integer32();
  for (const Field& s : doc.member("studies").elements()) {
    r.studies.push_back({s.member("species").string(), s.member("effectSize").number(),
                         s.member("variance").number(), s.member("group").string()});
  }
  r.traditional = sectionFrom(doc.member("sectionA"));
  r.phylogenetic = sectionFrom(doc.member("sectionB"));
  r.comparison = comparisonFrom(doc.member("sectionC"));
  if (const std::optional<Field> d = doc.optionalMember("sectionD")) {
    r.multilevel = multilevelFrom(*d);
  }
  return r;
}

TreeOutcome treeOutcomeFromJson(const JsonValue& entry, const std::string& fileName,
                                const std::string& path) {
  const Field f(entry, path, fileName);
  TreeOutcome outcome;
  const long long tree = f.member("tree").integer();
  if (tree < 1) {
    f.member("tree").fail("expected a tree position from 1");
  }
  outcome.tree = static_cast<std::size_t>(tree);
  outcome.phylogenetic = sectionFrom(f.member("sectionB"));
  outcome.comparison = comparisonFrom(f.member("sectionC"));
  if (const std::optional<Field> d = f.optionalMember("sectionD")) {
    outcome.multilevel = multilevelFrom(*d);
  }
  return outcome;
}

SampleSettings sampleSettingsFromJson(const JsonValue& sectionE, const std::string& fileName) {
  const Field analysis = Field(sectionE, "sectionE", fileName).member("analysis");
  SampleSettings s;
  s.dense = analysis.member("dense").boolean();
  s.multilevel = analysis.member("multilevel").boolean();
  return s;
}

}  // namespace sylvara
