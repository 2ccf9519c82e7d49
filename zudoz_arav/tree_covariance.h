#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "meta/covariance_source.h"
#include "phylogeny/group_subtrees.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// Section B's covariances taken from the tree in linear time, never as matrices: V = S·R·S
/// with R(i, j) = M(i, j)/√(M(i, i)·M(j, j)), which on a tree that suitsTreePass equals the
/// dense route's R to within 1e-10 relative. A group whose pruned tree does not suit the pass
/// gets its n_j × n_j matrix from the dense route instead. Memory O(k·m). The tree and the
/// pruned trees are referenced, not copied: they must outlive the source.
class TreeCovariance final : public CovarianceSource {
 public:
  /// `subtrees[j]` is group j's pruned tree, its tips the group's members in order; `variances`
  /// and `names` are per study in tip order; `section` words the errors ("section B").
  TreeCovariance(const PhyloTree& tree, const std::vector<PrunedTree>& subtrees,
                 const GroupDesign& design, std::vector<double> variances,
                 std::vector<std::string> names, std::string section);

  GlsMoments wholeSample(const std::vector<double>& y, const GroupDesign& design,
                         double tau2) override;
  GlsMoments group(const std::vector<double>& y, const GroupDesign& design, std::size_t j,
                   double tau2) override;

  /// Whether group j takes the tree pass (otherwise its dense matrix).
  bool groupUsesTreePass(std::size_t j) const { return groupTreePass_[j]; }

 private:
  GlsMoments moments(const PhyloTree& tree, const std::vector<double>& y,
                     const std::vector<double>& variances, double tau2,
                     const std::vector<std::size_t>* groupOf, std::size_t m,
                     const std::string& matrixName, const std::vector<std::size_t>& study) const;

  const PhyloTree* tree_;
  const std::vector<PrunedTree>* subtrees_;
  std::vector<double> variances_;
  std::vector<std::string> names_;
  std::string section_;
  std::vector<bool> groupTreePass_;
  std::unique_ptr<DenseCovariance> denseGroups_;  // only the groups that cannot take the pass
};

}  // namespace sylvara
