#include "zudoz_arav/tree_covariance.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <sstream>
#include <utility>

#include "base/errors.h"
#include "phylogeny/covariance_matrix.h"
#include "phylogeny/tree_gls.h"

namespace sylvara {

namespace {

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

// One pass over the columns [r_T | 1 | X | r_W] gives the moments and Q: r_T = y − c1 about
// c, the weighted mean as for independent studies, and r_W = y − X·b about the groups' weighted
// means b. These rough estimates cost nothing; the pass's own gradients correct them, and only
// where the correction is a large part of Q (one weight dwarfing the rest) do further passes
// follow. `y` and `study` are in row order (the tips of `tree`); `groupOf` gives each row's
// design column (null: intercept only, m = 0).
GlsMoments TreeCovariance::moments(const PhyloTree& tree, const std::vector<double>& y,
                                   const std::vector<double>& variances, double tau2,
                                   const std::vector<std::size_t>* groupOf, std::size_t m,
                                   const std::string& matrixName,
                                   const std::vector<std::size_t>& study) const {
  const std::size_t n = y.size();
  assert((groupOf == nullptr) == (m == 0) && "a design column per group, or intercept only");
  const double shift = weightedMean(y, variances, tau2);
  std::vector<double> d(n);
  for (std::size_t r = 0; r < n; ++r) {
    d[r] = y[r] - shift;
  }
  // b_g = Σw·d/Σw over group g, in the coordinates of d.
  std::vector<double> b(m, 0.0);
  if (groupOf != nullptr) {
    std::vector<double> sumW(m, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      const double w = 1.0 / (variances[r] + tau2);
      sumW[(*groupOf)[r]] += w;
      b[(*groupOf)[r]] += w * d[r];
    }
    for (std::size_t j = 0; j < m; ++j) {
      b[j] /= sumW[j];
    }
  }
  const auto designTimes = [&](const std::vector<double>& beta, std::vector<double>& fitted) {
    for (std::size_t r = 0; r < n; ++r) {
      fitted[r] = beta[(*groupOf)[r]];
    }
  };
  // The leading (m + 2) × (m + 2) block of the product is Z′WZ for Z = [y − c1 | 1 | X].
  const std::size_t width = m + 2;
  // The residual columns enter scaled by powers of two, so that the pass's products of huge
  // effects stay in range where the statistics do; r_W = rWithin − offset[group] (offset may
  // be null), formed here so that the first pass needs no k-vector of its own for it.
  const auto pass = [&](const std::vector<double>& rTotal, double totalScale,
                        const std::vector<double>& rWithin, const std::vector<double>* offset,
                        double withinScale) {
    const bool within = !rWithin.empty();
    const std::size_t p = within ? width + 1 : 2;
    std::vector<double> columns(n * p, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      double* row = columns.data() + r * p;
      row[0] = rTotal[r] * totalScale;
      row[1] = 1.0;
      if (within) {
        const std::size_t g = (*groupOf)[r];
        row[2 + g] = 1.0;
        row[width] = (rWithin[r] - (offset != nullptr ? (*offset)[g] : 0.0)) * withinScale;
      }
    }
    return crossProducts(tree, variances, tau2, columns, static_cast<int>(p), matrixName, study,
                         names_);
  };
  const auto products = [width, m](const std::vector<double>& w, bool within) {
    ResidualProducts out;
    out.total = w[0];
    out.interceptTotal = w[1];
    if (within) {
      const std::size_t row = width * (width + 1);  // r_W's row
      out.within = w[row + width];
      out.designWithin.assign(w.begin() + static_cast<std::ptrdiff_t>(row + 2),
                              w.begin() + static_cast<std::ptrdiff_t>(row + 2 + m));
    }
    return out;
  };

  const double scaleTotal = unitScale(d);
  double scaleWithin = 1.0;
  if (groupOf != nullptr) {
    double largest = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      largest = std::max(largest, std::fabs(d[r] - b[(*groupOf)[r]]));
    }
    scaleWithin = unitScale({largest});
  }
  const std::vector<double> none;
  const TreeCrossProducts c = pass(d, scaleTotal, groupOf != nullptr ? d : none, &b, scaleWithin);
  const std::size_t p = static_cast<std::size_t>(c.columns);
  std::vector<double> leading(width * width);
  for (std::size_t i = 0; i < width; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      leading[i * width + j] = c.product[i * p + j];
    }
  }
  GlsMoments result = momentsFromCrossProducts(leading, m, n, c.logDeterminant, shift);
  result.yWy = result.yWy / scaleTotal / scaleTotal;
  result.oneWy /= scaleTotal;
  for (double& value : result.xWy) {
    value /= scaleTotal;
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

  ResidualSeed seed;
  seed.beta = b;
  seed.products = products(c.product, groupOf != nullptr);
  seed.products.total = result.yWy;
  seed.products.interceptTotal = result.oneWy;
  seed.products.within = seed.products.within / scaleWithin / scaleWithin;
  for (double& value : seed.products.designWithin) {
    value /= scaleWithin;
  }
  const auto whiten = [&](const std::vector<double>& rT, const std::vector<double>& rW) {
    return products(pass(rT, 1.0, rW, nullptr, 1.0).product, !rW.empty());
  };
  residualHeterogeneity(result, d, std::vector<double>(n, 1.0), designTimes, whiten, &seed);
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
