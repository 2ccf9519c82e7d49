#include "meta/sampling_covariance.h"

#include <algorithm>
#include <cmath>

#include "meta/factored_covariance.h"

namespace sylvara {

namespace {

// One block per cluster of two rows or more, its off-diagonal entries offDiagonal(i, j).
template <class OffDiagonal>
SamplingCovariance blocksOf(const std::vector<double>& variances,
                            const std::vector<std::size_t>& cluster,
                            const std::vector<std::string>& names, OffDiagonal offDiagonal) {
  std::vector<std::vector<std::size_t>> rows(names.size());
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    if (cluster[i] != kNoCluster) {
      rows[cluster[i]].push_back(i);
    }
  }
  SamplingCovariance v;
  for (std::size_t c = 0; c < rows.size(); ++c) {
    const std::size_t b = rows[c].size();
    if (b < 2) {
      continue;
    }
    SamplingBlock block;
    block.cluster = names[c];
    block.rows = rows[c];
    block.covariance.resize(b * b);
    for (std::size_t i = 0; i < b; ++i) {
      for (std::size_t j = 0; j < b; ++j) {
        block.covariance[i * b + j] =
            i == j ? variances[rows[c][i]] : offDiagonal(rows[c][i], rows[c][j], rows[c][0]);
      }
    }
    v.blocks.push_back(std::move(block));
  }
  return v;
}

}  // namespace

SamplingSummary summarise(const SamplingCovariance& v) {
  SamplingSummary s;
  s.kind = v.kind;
  if (v.kind == SamplingKind::kRho) {
    s.rho = v.rho;
  }
  s.clusters = v.blocks.size();
  for (const SamplingBlock& block : v.blocks) {
    s.largestBlock = std::max(s.largestBlock, block.rows.size());
  }
  return s;
}

SamplingCovariance correlatedCovariance(const std::vector<double>& variances,
                                        const std::vector<std::size_t>& cluster,
                                        const std::vector<std::string>& names, double rho) {
  SamplingCovariance v =
      blocksOf(variances, cluster, names, [&](std::size_t i, std::size_t j, std::size_t) {
        return rho * std::sqrt(variances[i] * variances[j]);
      });
  v.kind = SamplingKind::kRho;
  v.rho = rho;
  return v;
}

SamplingCovariance sharedControlCovariance(const std::vector<double>& variances,
                                           const std::vector<std::size_t>& cluster,
                                           const std::vector<std::string>& names,
                                           const std::vector<double>& shared) {
  SamplingCovariance v =
      blocksOf(variances, cluster, names,
               [&](std::size_t, std::size_t, std::size_t first) { return shared[first]; });
  v.kind = SamplingKind::kSharedControl;
  return v;
}

std::size_t failingRow(const SamplingBlock& block) {
  const std::size_t b = block.rows.size();
  std::vector<double> l = block.covariance;
  for (std::size_t j = 0; j < b; ++j) {
    double d = l[j * b + j];
    for (std::size_t m = 0; m < j; ++m) {
      d -= l[j * b + m] * l[j * b + m];
    }
    if (!regularPivot(d, block.covariance[j * b + j])) {
      return j;
    }
    l[j * b + j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < b; ++i) {
      double x = l[i * b + j];
      for (std::size_t m = 0; m < j; ++m) {
        x -= l[i * b + m] * l[j * b + m];
      }
      l[i * b + j] = x / l[j * b + j];
    }
  }
  return b;
}

SamplingCovariance keptRows(const SamplingCovariance& v, const std::vector<std::size_t>& kept) {
  SamplingCovariance out;
  out.kind = v.kind;
  out.rho = v.rho;
  for (const SamplingBlock& block : v.blocks) {
    const std::size_t b = block.rows.size();
    std::vector<std::size_t> at;  // positions within the block of its rows still kept
    SamplingBlock next;
    next.cluster = block.cluster;
    for (std::size_t i = 0; i < b; ++i) {
      const auto found = std::lower_bound(kept.begin(), kept.end(), block.rows[i]);
      if (found != kept.end() && *found == block.rows[i]) {
        at.push_back(i);
        next.rows.push_back(static_cast<std::size_t>(found - kept.begin()));
      }
    }
    if (at.size() < 2) {
      continue;
    }
    for (std::size_t i : at) {
      for (std::size_t j : at) {
        next.covariance.push_back(block.covariance[i * b + j]);
      }
    }
    out.blocks.push_back(std::move(next));
  }
  return out;
}

}  // namespace sylvara
