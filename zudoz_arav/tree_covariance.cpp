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

// Worded as the dense route words a study, so that the route stays invisible in messages.
std::string studyText(std::size_t study, const std::vector<std::string>& names) {
  std::ostringstream text;
  text << "study " << study + 1;
  if (study < names.size()) {
    text << " (" << names[study] << ")";
  }
  return text.str();
}

std::string realText(double value) {
  std::ostringstream text;
  text.precision(10);
  text << value;
  return text.str();
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double value : values) {
    sum += value;
  }
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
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

GlsMoments TreeCovariance::wholeSample(const std::vector<double>& y, const GroupDesign& design,
                                       double tau2) {
  const std::size_t k = y.size();
  const std::size_t m = design.groupCount();
  assert(k == variances_.size() && k == design.studyCount() && "parallel inputs");
  // Z = [y − c1 | 1 | X], one row per study.
  const std::size_t p = m + 2;
  GlsMoments moments;
  moments.n = k;
  moments.shift = mean(y);
  std::vector<double> z(k * p, 0.0);
  std::vector<std::size_t> study(k);
  for (std::size_t i = 0; i < k; ++i) {
    z[i * p] = y[i] - moments.shift;
    z[i * p + 1] = 1.0;
    z[i * p + 2 + design.groupOf[i]] = 1.0;
    study[i] = i;
  }
  const TreeCrossProducts c = crossProducts(*tree_, variances_, tau2, z, static_cast<int>(p),
                                            section_ + ", all studies", study, names_);
  const std::vector<double>& w = c.product;
  moments.lnDet = c.logDeterminant;
  moments.yWy = w[0];
  moments.oneWy = w[p];
  moments.oneWone = w[p + 1];
  moments.xWy.resize(m);
  moments.xWx.resize(m * m);
  for (std::size_t a = 0; a < m; ++a) {
    moments.xWy[a] = w[(a + 2) * p];
    for (std::size_t b = 0; b < m; ++b) {
      moments.xWx[a * m + b] = w[(a + 2) * p + b + 2];
    }
  }
  return moments;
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
  GlsMoments moments;
  moments.n = n;
  moments.shift = mean(yj);
  std::vector<double> z(2 * n);
  for (std::size_t r = 0; r < n; ++r) {
    z[2 * r] = yj[r] - moments.shift;
    z[2 * r + 1] = 1.0;
  }
  const TreeCrossProducts c =
      crossProducts((*subtrees_)[j].tree, vj, tau2, z, 2, section_ + ", group " + design.labels[j],
                    members, names_);
  moments.lnDet = c.logDeterminant;
  moments.yWy = c.product[0];
  moments.oneWy = c.product[2];
  moments.oneWone = c.product[3];
  return moments;
}

}  // namespace sylvara
