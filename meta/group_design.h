#pragma once

#include <newmat/newmat.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sylvara {

/// The group structure of a set of studies in index form: what the analyses use instead of a
/// dense k × m indicator matrix.
struct GroupDesign {
  std::vector<std::string> labels;                // distinct codes, in order of first appearance
  std::vector<std::size_t> groupOf;               // per study: index into `labels`
  std::vector<std::vector<std::size_t>> members;  // per group: its studies, in study order

  std::size_t studyCount() const { return groupOf.size(); }
  std::size_t groupCount() const { return labels.size(); }
};

/// The design of the given per-study code texts (groups compared as texts). O(k).
GroupDesign makeGroupDesign(const std::vector<std::string>& codes);

/// One group's studies as the fixed-effects formulas take them.
struct GroupData {
  NEWMAT::ColumnVector effects;    // effect sizes, in study order
  NEWMAT::ColumnVector intercept;  // all ones
  NEWMAT::Matrix variances;        // diagonal matrix of the sampling variances
};

/// The distinct code texts in order of first appearance.
std::vector<std::string> uniqueGroups(std::vector<std::string> codes);

/// Number of entries of `codes` equal to `code`.
int countGroupMembers(const std::vector<std::string>& codes, const std::string& code);

/// The k × m indicator matrix X: X(i, j) = 1 when study i's code is groups[j − 1], else 0.
NEWMAT::Matrix groupIndicatorMatrix(const std::vector<std::string>& codes,
                                    const std::vector<std::string>& groups);

/// The k × k matrix with `v` on its diagonal and zeros elsewhere.
NEWMAT::Matrix varianceMatrix(const NEWMAT::ColumnVector& v);

/// One record per group of uniqueGroups(codes), in that order. Each record holds an n_g × n_g
/// matrix: meant for small groups and for checking the engine, which never builds them.
std::vector<GroupData> splitByGroup(const NEWMAT::ColumnVector& y, const NEWMAT::ColumnVector& v,
                                    const std::vector<std::string>& codes);

}  // namespace sylvara
