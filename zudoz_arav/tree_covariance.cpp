#include "zudoz_arav/tree_covariance.h"

#include <cassert>
#include <cmath>
#include <sstream>
#include <utility>

#include "meta/numerical_error.h"
#include "phylogeny/covariance_matrix.h"
#include "phylogeny/tree_gls.h"

namespace sylvara {

namespace {

std::string realText(double value) {
  std::ostringstream text;
  text.precision(10);
  text << value;
  return text.str();
}

// The pass on columns z, with its faults turned into the dense route's notice: the study at
// which a factorization in study order breaks down. `study[r]` is the study of row r.
TreeCrossProducts crossProducts(const PhyloTree& tree, const std::vector<double>& variances,
                                double tau2, const std::vector<double>& z, int columns,
                                const std::string& matrixName,
                                const std::vector<std::size_t>& study,
                                const std::vector<std::string>& names) {
  for (std::size_t r = 0; r < variances.size(); ++r) {
    const double own = variances[r] + tau2;
    if (!(variances[r] > 0.0) || !std::isfinite(variances[r])) {
      throw NumericalError("the covariance matrix (" + matrixName +
                           ") is singular or not positive definite at " +
                           studyText(study[r], names) + ", whose variance is " + realText(own) +
                           "; likely causes: a zero variance, or tips joined by zero-length "
                           "branches");
    }
  }
  try {
    return phylogeneticCrossProducts(tree, variances, tau2, z, columns);
  } catch (const SingularTreeCovariance& e) {
    std::string what = "the covariance matrix (" + matrixName +
                       ") is singular or not positive definite at " +
                       studyText(study[static_cast<std::size_t>(e.tip())], names);
    if (e.otherTip() >= 0) {
      what += ", which is perfectly correlated with " +
              studyText(study[static_cast<std::size_t>(e.otherTip())], names) + " (correlation 1)";
    } else {
      what += ", which depends linearly on the studies before it";
    }
    throw NumericalError(what +
                         "; likely causes: a zero variance, or tips joined by zero-length "
                         "branches");
  }
}

}  // namespace

TreeCovariance::TreeCovariance(const PhyloTree& tree, const std::vector<PrunedTree>& subtrees,
                               const GroupDesign& design, std::vector<double> variances,
                               std::vector<std::string> names, std::string section)
    : tree_(&tree),
      subtrees_(&subtrees),
      variances_(std::move(variances)),
      names_(std::move(names)),
      section_(std::move(section)) {
  assert(subtrees.size() == design.groupCount() && "one pruned tree per group");
  std::vector<std::vector<double>> blocks(subtrees.size());
  bool anyDense = false;
  for (std::size_t j = 0; j < subtrees.size(); ++j) {
    groupTreePass_.push_back(suitsTreePass(subtrees[j].tree));
    if (groupTreePass_[j]) {
      continue;
    }
    anyDense = true;
    const std::vector<std::size_t>& members = design.members[j];
    const std::size_t n = members.size();
    std::vector<double> vj;
    vj.reserve(n);
    for (std::size_t i : members) {
      vj.push_back(variances_[i]);
    }
    blocks[j].resize(n * n);
    writeCovarianceLower(subtrees[j].tree, vj.data(), blocks[j].data(), n);
  }
  if (anyDense) {
    denseGroups_ = std::make_unique<DenseCovariance>(std::vector<double>(), std::move(blocks),
                                                     names_, section_);
  }
}

// The moments of Z = [y − c1 | 1 | X] from one pass, c the weighted mean as for independent
// studies, then Q_T and Q_W from a second pass over the residual columns beside 1 and X.
// `y` and `study` are in row order (the tips of `tree`); `groupOf` gives each row's design
// column (null: intercept only, m = 0).
GlsMoments TreeCovariance::moments(const PhyloTree& tree, const std::vector<double>& y,
                                   const std::vector<double>& variances, double tau2,
                                   const std::vector<std::size_t>* groupOf, std::size_t m,
                                   const std::string& matrixName,
                                   const std::vector<std::size_t>& study) const {
  const std::size_t n = y.size();
  assert((groupOf == nullptr) == (m == 0) && "a design column per group, or intercept only");
  const double shift = weightedMean(y, variances, tau2);
  const std::size_t width = m + 2;
  std::vector<double> z(n * width, 0.0);
  std::vector<double> d(n);
  for (std::size_t r = 0; r < n; ++r) {
    d[r] = y[r] - shift;
  }
  // The pass's products of huge effects would overflow where the moments need not: it takes
  // y − c1 scaled by a power of two, divided out of the moments again.
  const double scale = unitScale(d);
  for (std::size_t r = 0; r < n; ++r) {
    z[r * width] = d[r] * scale;
    z[r * width + 1] = 1.0;
    if (groupOf != nullptr) {
      z[r * width + 2 + (*groupOf)[r]] = 1.0;
    }
  }
  const TreeCrossProducts c =
      crossProducts(tree, variances, tau2, z, static_cast<int>(width), matrixName, study, names_);
  std::vector<double>().swap(z);  // the second pass builds its own columns
  GlsMoments result = momentsFromCrossProducts(c.product, m, n, c.logDeterminant, shift);
  result.yWy = result.yWy / scale / scale;
  result.oneWy /= scale;
  for (double& value : result.xWy) {
    value /= scale;
  }
  const auto outOfRange = [&] {
    std::vector<double> own(variances);
    for (double& value : own) {
      value += tau2;
    }
    throwBeyondDoubleRange(matrixName, y, own, &study, names_);
  };
  if (!result.isFinite()) {
    outOfRange();
  }

  const auto designTimes = [&](const std::vector<double>& beta, std::vector<double>& fitted) {
    for (std::size_t r = 0; r < n; ++r) {
      fitted[r] = beta[(*groupOf)[r]];
    }
  };
  // Columns [r_T | 1 | r_W | X] (the last two only while Q_W is wanted): O(k·(m + 3)²) more.
  const auto whiten = [&](const std::vector<double>& rTotal, const std::vector<double>& rWithin) {
    const bool within = !rWithin.empty();
    const std::size_t p = within ? m + 3 : 2;
    std::vector<double> columns(n * p, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      double* row = columns.data() + r * p;
      row[0] = rTotal[r];
      row[1] = 1.0;
      if (within) {
        row[2] = rWithin[r];
        row[3 + (*groupOf)[r]] = 1.0;
      }
    }
    const std::vector<double> w = crossProducts(tree, variances, tau2, columns, static_cast<int>(p),
                                                matrixName, study, names_)
                                      .product;
    ResidualProducts products;
    products.total = w[0];
    products.interceptTotal = w[1];
    if (within) {
      products.within = w[2 * p + 2];
      products.designWithin.resize(m);
      for (std::size_t j = 0; j < m; ++j) {
        products.designWithin[j] = w[2 * p + 3 + j];
      }
    }
    return products;
  };
  residualHeterogeneity(result, d, std::vector<double>(n, 1.0), designTimes, whiten);
  if (!result.isFinite()) {
    outOfRange();
  }
  return result;
}

GlsMoments TreeCovariance::wholeSample(const std::vector<double>& y, const GroupDesign& design,
                                       double tau2) {
  const std::size_t k = y.size();
  assert(k == variances_.size() && k == design.studyCount() && "parallel inputs");
  std::vector<std::size_t> study(k);
  for (std::size_t i = 0; i < k; ++i) {
    study[i] = i;
  }
  return moments(*tree_, y, variances_, tau2, &design.groupOf, design.groupCount(),
                 section_ + ", all studies", study);
}

GlsMoments TreeCovariance::group(const std::vector<double>& y, const GroupDesign& design,
                                 std::size_t j, double tau2) {
  if (!groupTreePass_[j]) {
    return denseGroups_->group(y, design, j, tau2);
  }
  const std::vector<std::size_t>& members = design.members[j];
  const std::size_t n = members.size();
  std::vector<double> yj;
  std::vector<double> vj;
  yj.reserve(n);
  vj.reserve(n);
  for (std::size_t i : members) {
    yj.push_back(y[i]);
    vj.push_back(variances_[i]);
  }
  return moments((*subtrees_)[j].tree, yj, vj, tau2, nullptr, 0,
                 section_ + ", group " + design.labels[j], members);
}

}  // namespace sylvara
