#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sylvara {

/// Where the covariances of the sampling errors come from.
enum class SamplingKind { kDiagonal, kRho, kSharedControl, kFile };

/// The covariance of the sampling errors of a few rows: one cluster of the block-diagonal V.
struct SamplingBlock {
  std::string cluster;             // the cluster's name, for messages
  std::vector<std::size_t> rows;   // ascending, two or more
  std::vector<double> covariance;  // b × b row-major, symmetric, its diagonal the variances
};

/// The sampling covariance V: diag(v) but for the blocks, which share no row.
struct SamplingCovariance {
  SamplingKind kind = SamplingKind::kDiagonal;
  double rho = std::numeric_limits<double>::quiet_NaN();  // kRho only
  std::vector<SamplingBlock> blocks;
};

/// What the report and the document say of V: its kind, ρ, its blocks and the largest.
struct SamplingSummary {
  SamplingKind kind = SamplingKind::kDiagonal;
  std::optional<double> rho;  // kRho only
  std::size_t clusters = 0;
  std::size_t largestBlock = 1;
};

/// The summary of `v`.
SamplingSummary summarise(const SamplingCovariance& v);

/// A cluster label that puts a row in no cluster.
inline constexpr std::size_t kNoCluster = std::numeric_limits<std::size_t>::max();

/// V_ij = ρ·√(vᵢvⱼ) within each cluster (cluster[i] < names.size(), or kNoCluster): one block
/// per cluster of two rows or more, named names[cluster].
SamplingCovariance correlatedCovariance(const std::vector<double>& variances,
                                        const std::vector<std::size_t>& cluster,
                                        const std::vector<std::string>& names, double rho);

/// V_ij = shared[i] for rows i ≠ j of one cluster (effects that share a control, the control's
/// term of each one's variance in shared[i]; the first row's value is the cluster's).
SamplingCovariance sharedControlCovariance(const std::vector<double>& variances,
                                           const std::vector<std::size_t>& cluster,
                                           const std::vector<std::string>& names,
                                           const std::vector<double>& shared);

/// The position within block.rows of the row at which a Cholesky factorisation of the block
/// breaks down (kSingularPivotRatio), or block.rows.size() when it is positive definite.
std::size_t failingRow(const SamplingBlock& block);

/// V restricted to the rows `kept` (ascending old indices), renumbered 0 .. kept.size() − 1 in
/// that order; blocks left with fewer than two rows are dropped.
SamplingCovariance keptRows(const SamplingCovariance& v, const std::vector<std::size_t>& kept);

}  // namespace sylvara
