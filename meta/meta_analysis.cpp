#include "meta/meta_analysis.h"

#include <cassert>
#include <climits>

#include "meta/random_effects.h"
#include "stats/chi_square.h"

namespace sylvara {

namespace {

int asInt(std::size_t n) {
  assert(n <= static_cast<std::size_t>(INT_MAX) && "a count that fits the report's integers");
  return static_cast<int>(n);
}

PooledRow pooledRow(const std::string& label, std::size_t count, const GlsMoments& m) {
  PooledRow row;
  row.label = label;
  row.count = asInt(count);
  row.estimate = m.pooled();
  row.zTest = chiSquareTest(row.estimate.zSquared, 1);
  return row;
}

}  // namespace

ChiSquareTest chiSquareTest(double q, int df) {
  ChiSquareTest test;
  test.q = q;
  test.df = df;
  if (df > 0) {
    test.p = chiprob(q, static_cast<double>(df));
  }
  return test;
}

AnalysisResult runAnalysis(CovarianceSource& source, const std::vector<double>& y,
                           const std::vector<double>& v, const GroupDesign& design,
                           const std::vector<int>& groupPolytomies,
                           std::optional<int> treePolytomies) {
  const std::size_t k = y.size();
  const std::size_t m = design.groupCount();
  assert(v.size() == k && design.studyCount() == k && "parallel inputs");
  assert((groupPolytomies.empty() || groupPolytomies.size() == m) && "one count per group");
  const int studies = asInt(k);
  const int groups = asInt(m);

  AnalysisResult r;
  const GlsMoments fixed = source.wholeSample(y, design, 0.0);
  const double qWithin = fixed.withinQ();
  r.total = fixed.totalQ();
  r.within = chiSquareTest(qWithin, studies - groups);
  r.between = chiSquareTest(r.total - qWithin, groups - 1);
  if (treePolytomies) {
    r.polytomies = *treePolytomies;
    r.withinAdjusted = chiSquareTest(qWithin, studies - groups - *treePolytomies);
  }
  r.summary.qFixed = qWithin;
  r.summary.studyCount = studies;
  r.summary.logLikFixed = fixed.logLikelihood();
  r.fixedAll = pooledRow("", k, fixed);

  std::vector<GlsMoments> fixedGroups;
  fixedGroups.reserve(m);
  r.groups.reserve(m);
  r.fixedGroups.reserve(m);
  r.randomGroups.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    fixedGroups.push_back(source.group(y, design, j, 0.0));
    const GlsMoments& g = fixedGroups.back();
    const int count = asInt(design.members[j].size());
    GroupHeterogeneity row;
    row.label = design.labels[j];
    row.count = count;
    row.test = chiSquareTest(g.totalQ(), count - 1);
    if (!groupPolytomies.empty()) {
      row.polytomies = groupPolytomies[j];
      row.adjusted = chiSquareTest(row.test.q, count - 1 - groupPolytomies[j]);
    }
    r.groups.push_back(row);
    r.fixedGroups.push_back(pooledRow(design.labels[j], design.members[j].size(), g));
  }

  r.tau2 = momentTau2(y, v, design);
  // With τ² = 0, V* is V: its moments are reused rather than factored a second time.
  const bool same = r.tau2 == 0.0;
  const GlsMoments random = same ? fixed : source.wholeSample(y, design, r.tau2);
  const double qWithinRandom = random.withinQ();
  r.betweenRandom = chiSquareTest(random.totalQ() - qWithinRandom, groups - 1);
  r.summary.qRandom = qWithinRandom;
  r.summary.logLikRandom = random.logLikelihood();
  r.randomAll = pooledRow("", k, random);
  for (std::size_t j = 0; j < m; ++j) {
    const GlsMoments g = same ? fixedGroups[j] : source.group(y, design, j, r.tau2);
    r.randomGroups.push_back(pooledRow(design.labels[j], design.members[j].size(), g));
  }
  return r;
}

}  // namespace sylvara
