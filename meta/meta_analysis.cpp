#include "meta/meta_analysis.h"

#include <cassert>
#include <climits>
#include <stdexcept>

#include "meta/covariance_notice.h"
#include "meta/gls_moments.h"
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

// The moments of one covariance, V + τ²I, whose rows hold the effects `y` and the sampling
// variances `v`: its diagonal is checked first, then the factor requested, and every failure
// becomes the notice that names the matrix and the studies.
template <typename Request>
GlsMoments momentsOf(const Request& request, const std::vector<double>& y,
                     const std::vector<double>& v, double tau2,
                     const std::vector<std::size_t>* groupOf, std::size_t m,
                     const CovarianceRows& rows) {
  checkVariances(v, tau2, rows);
  std::vector<double> diagonal(v.size());
  for (std::size_t r = 0; r < v.size(); ++r) {
    diagonal[r] = v[r] + tau2;
  }
  try {
    const FactoredCovariance& factor = request();
    GlsMoments moments = glsMoments(factor, y, diagonal, groupOf, m);
    if (!moments.isFinite()) {
      throwBeyondDoubleRange(y, diagonal, rows);
    }
    return moments;
  } catch (const SingularCovariance& e) {
    throwSingular(e, diagonal, rows);
  }
}

// The studies of the groups of two or more, in study order, and their design: Q_W with every
// one-study group's row absorbed by that group's own mean.
struct SeveralStudies {
  std::vector<std::size_t> studies;
  std::vector<std::size_t> groupOf;  // per kept study: index among the groups of several
  std::size_t groupCount = 0;
  std::vector<double> y;
  std::vector<double> v;
};

SeveralStudies severalStudiesOf(const GroupDesign& design, const std::vector<double>& y,
                                const std::vector<double>& v) {
  SeveralStudies s;
  std::vector<std::size_t> index(design.groupCount(), design.groupCount());
  for (std::size_t j = 0; j < design.groupCount(); ++j) {
    if (design.members[j].size() > 1) {
      index[j] = s.groupCount++;
    }
  }
  for (std::size_t i = 0; i < design.studyCount(); ++i) {
    const std::size_t j = design.groupOf[i];
    if (index[j] < design.groupCount()) {
      s.studies.push_back(i);
      s.groupOf.push_back(index[j]);
      s.y.push_back(y[i]);
      s.v.push_back(v[i]);
    }
  }
  return s;
}

}  // namespace

const FactoredCovariance& CovarianceFactors::severalStudies(double tau2) {
  (void)tau2;
  throw std::logic_error("severalStudies asked of a source that does not absorb groups");
}

ChiSquareTest chiSquareTest(double q, int df) {
  ChiSquareTest test;
  test.q = q;
  test.df = df;
  if (df > 0) {
    test.p = chiprob(q, static_cast<double>(df));
  }
  return test;
}

AnalysisResult runAnalysis(CovarianceFactors& factors, const AnalysisInput& input) {
  const std::vector<double>& y = *input.effects;
  const std::vector<double>& v = *input.variances;
  const GroupDesign& design = *input.design;
  const std::size_t k = y.size();
  const std::size_t m = design.groupCount();
  assert(v.size() == k && design.studyCount() == k && "parallel inputs");
  assert((input.groupPolytomies.empty() || input.groupPolytomies.size() == m) &&
         "one count per group");
  const int studies = asInt(k);
  const int groups = asInt(m);
  CovarianceRows wholeRows;
  wholeRows.section = &input.section;
  wholeRows.names = input.names;

  // The moments of group j under its own covariance plus τ²I.
  std::vector<double> yj;
  std::vector<double> vj;
  const auto groupMoments = [&](std::size_t j, double tau2) {
    const std::vector<std::size_t>& members = design.members[j];
    yj.clear();
    vj.clear();
    for (std::size_t i : members) {
      yj.push_back(y[i]);
      vj.push_back(v[i]);
    }
    CovarianceRows rows = wholeRows;
    rows.group = &design.labels[j];
    rows.studies = &members;
    return momentsOf([&]() -> const FactoredCovariance& { return factors.group(j, tau2); }, yj, vj,
                     tau2, nullptr, 0, rows);
  };
  // With the one-study groups absorbed, the whole covariance gives the intercept's moments and
  // the other rows' covariance Q_W; otherwise one request gives both.
  const bool absorbs = factors.absorbsSingleStudyGroups();
  SeveralStudies several;
  CovarianceRows severalRows = wholeRows;
  if (absorbs) {
    several = severalStudiesOf(design, y, v);
    severalRows.studies = &several.studies;
  }
  const auto wholeMoments = [&](double tau2) {
    return momentsOf([&]() -> const FactoredCovariance& { return factors.whole(tau2); }, y, v, tau2,
                     absorbs ? nullptr : &design.groupOf, absorbs ? 0 : m, wholeRows);
  };
  const auto withinQ = [&](const GlsMoments& whole, double tau2) {
    if (!absorbs) {
      return whole.withinQ();
    }
    if (several.groupCount == 0) {
      return 0.0;
    }
    return momentsOf([&]() -> const FactoredCovariance& { return factors.severalStudies(tau2); },
                     several.y, several.v, tau2, &several.groupOf, several.groupCount, severalRows)
        .withinQ();
  };

  AnalysisResult r;
  const GlsMoments fixed = wholeMoments(0.0);
  const double qWithin = withinQ(fixed, 0.0);
  r.total = fixed.totalQ();
  r.within = chiSquareTest(qWithin, studies - groups);
  r.between = chiSquareTest(r.total - qWithin, groups - 1);
  if (input.treePolytomies) {
    r.polytomies = *input.treePolytomies;
    r.withinAdjusted = chiSquareTest(qWithin, studies - groups - *input.treePolytomies);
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
    fixedGroups.push_back(groupMoments(j, 0.0));
    const GlsMoments& g = fixedGroups.back();
    const int count = asInt(design.members[j].size());
    GroupHeterogeneity row;
    row.label = design.labels[j];
    row.count = count;
    row.test = chiSquareTest(g.totalQ(), count - 1);
    if (!input.groupPolytomies.empty()) {
      row.polytomies = input.groupPolytomies[j];
      row.adjusted = chiSquareTest(row.test.q, count - 1 - input.groupPolytomies[j]);
    }
    r.groups.push_back(row);
    r.fixedGroups.push_back(pooledRow(design.labels[j], design.members[j].size(), g));
  }

  r.tau2 = momentTau2(y, v, design);
  // With τ² = 0, V* is V: its moments are reused rather than factored a second time.
  const bool same = r.tau2 == 0.0;
  const GlsMoments random = same ? fixed : wholeMoments(r.tau2);
  const double qWithinRandom = same ? qWithin : withinQ(random, r.tau2);
  r.betweenRandom = chiSquareTest(random.totalQ() - qWithinRandom, groups - 1);
  r.summary.qRandom = qWithinRandom;
  r.summary.logLikRandom = random.logLikelihood();
  r.randomAll = pooledRow("", k, random);
  for (std::size_t j = 0; j < m; ++j) {
    const GlsMoments g = same ? fixedGroups[j] : groupMoments(j, r.tau2);
    r.randomGroups.push_back(pooledRow(design.labels[j], design.members[j].size(), g));
  }
  return r;
}

}  // namespace sylvara
