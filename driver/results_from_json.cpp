#include "driver/results_from_json.h"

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
