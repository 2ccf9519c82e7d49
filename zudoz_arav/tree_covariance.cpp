/*
 * Answers a covariance's queries (log determinant, cross products, solves, design products) by
 * passes over the tree, with no matrix formed. phylogeneticCovariance turns variances and τ² into
 * one weight and one extension per tip, and the constructor keeps the weights as square roots plus
 * the sum of their logs. Queries hand those roots to the tree routines as column scales, and a
 * singular tree comes back as an error in terms of rows. A product pass also leaves its log
 * determinant behind, so logDeterminant runs a pass of its own only when none came before.
 */
#include "zudoz_arav/tree_covariance.h"

#include <cassert>
#include <cmath>
#include <string>
#include <utility>

#include "phylogeny/covariance_matrix.h"
#include "phylogeny/tree_gls.h"
#include "phylogeny/tree_messages.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {

namespace {

// A singular tree covariance in the seam's terms: tips are the rows.
SingularCovariance seamError(const SingularTreeCovariance& e) {
  // A negative otherTip means there is no partner tip; it is tested before the cast, which would
  // turn it into a huge row index.
  const std::size_t other =
      e.otherTip() >= 0 ? static_cast<std::size_t>(e.otherTip()) : SingularCovariance::kNoRow;
  return SingularCovariance(static_cast<std::size_t>(e.tip()), other, e.what());
}

// The pass, its columns entering as W^(½)·z, scaled tip by tip as the pass reads them.
TreeCrossProducts pass(const PhyloTree& tree, const std::vector<double>& extensions,
                       const std::vector<double>& z, std::size_t p, const TipGroups& groups,
                       const std::vector<double>& rootWeights) {
  TipRows rows;
  rows.scale = &rootWeights;
  try {
    return treeCrossProducts(tree, extensions, z, static_cast<int>(p), groups, rows);
  } catch (const SingularTreeCovariance& e) {
    throw seamError(e);
  }
}

}  // namespace

TreeCovariance::TreeCovariance(const PhyloTree& tree, std::vector<double> weights,
                               std::vector<double> extensions)
    : tree_(&tree), root_(std::move(weights)), extensions_(std::move(extensions)) {
  assert(root_.size() == extensions_.size() && "one weight and one extension per tip");
  for (double& w : root_) {
    assert(w > 0.0 && std::isfinite(w) && "positive finite weights");
    // The log is taken before w is overwritten by its root: a weight of 4 adds ln 4 here and is
    // stored as 2.
    logWeights_ += std::log(w);
    w = std::sqrt(w);
  }
}

double TreeCovariance::logDeterminant() const {
  if (!passLogDeterminant_) {
    // With p = 0 the pass carries no columns. The cached value belongs to C + diag(e) alone, so
    // the weights' logs are still to be subtracted.
    passLogDeterminant_ = pass(*tree_, extensions_, {}, 0, {}, root_).logDeterminant;
  }
  return *passLogDeterminant_ - logWeights_;
}

std::vector<double> TreeCovariance::crossProducts(const std::vector<double>& z,
                                                  std::size_t p) const {
  assert(z.size() == extensions_.size() * p && "one row per tip");
  TreeCrossProducts c = pass(*tree_, extensions_, z, p, {}, root_);
  passLogDeterminant_ = c.logDeterminant;
  return std::move(c.product);
}

std::vector<double> TreeCovariance::solve(const std::vector<double>& z, std::size_t p) const {
  assert(z.size() == extensions_.size() * p && "one row per tip");
  TipRows rows;
  rows.scale = &root_;
  std::vector<double> x;
  try {
    x = treeSolve(*tree_, extensions_, z, static_cast<int>(p), rows);
  } catch (const SingularTreeCovariance& e) {
    throw seamError(e);
  }
  const std::size_t k = root_.size();
  // treeSolve has applied only the right-hand W^(½); this loop applies the left one. Columns lie
  // one after another, k entries each.
  for (std::size_t c = 0; c < p; ++c) {
    for (std::size_t i = 0; i < k; ++i) {
      x[c * k + i] *= root_[i];
    }
  }
  return x;
}

DesignProducts TreeCovariance::designProducts(const std::vector<double>& z, std::size_t p,
                                              const std::vector<std::size_t>& groupOf,
                                              std::size_t m) const {
  TipGroups groups;
  groups.groupOf = &groupOf;
  groups.count = m;
  // A group's indicator is 1 on its tips, so scaled like the columns of z it becomes √wᵢ there.
  groups.value = &root_;
  assert(z.size() == extensions_.size() * p && "one row per tip");
  TreeCrossProducts c = pass(*tree_, extensions_, z, p, groups, root_);
  passLogDeterminant_ = c.logDeterminant;
  DesignProducts out;
  out.columns = std::move(c.product);
  out.mixed = std::move(c.mixed);
  out.groups = std::move(c.groupProducts);
  return out;
}

TreeCovariance phylogeneticCovariance(const PhyloTree& tree, const std::vector<double>& variances,
                                      double tau2) {
  const std::vector<double> s = rootDistances(tree);
  assert(variances.size() == s.size() && "one variance per tip");
  std::vector<double> weights(s.size());
  std::vector<double> extensions(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    assert(variances[i] > 0.0 && s[i] > 0.0 && "checked before");
    const double ratio = s[i] / variances[i];
    if (!std::isfinite(ratio)) {
      throw NumericalError("tip \"" + tipNames(tree)[i] + "\": its root distance " +
                           formatReal(s[i]) + " divided by its sampling variance " +
                           formatReal(variances[i]) +
                           " exceeds the range of double precision; rescale the branch lengths");
    }
    weights[i] = ratio;
    // Dividing by the weight again leaves exactly τ² on the diagonal: s = 2, v = 0.5 and τ² = 0.25
    // give w = 4 and e = 1, so V = (2 + 1) / 4 = 0.75 = τ² + v.
    extensions[i] = tau2 * ratio;
  }
  return TreeCovariance(tree, std::move(weights), std::move(extensions));
}

}  // namespace sylvara
