#include "meta/group_design.h"

#include <cassert>
#include <unordered_map>

#include "meta/linear_algebra.h"

namespace sylvara {

GroupDesign makeGroupDesign(const std::vector<std::string>& codes) {
  GroupDesign design;
  design.groupOf.reserve(codes.size());
  // A hash of the labels keeps this linear when nearly every study forms its own group.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto [it, inserted] = index.emplace(codes[i], design.labels.size());
    if (inserted) {
      design.labels.push_back(codes[i]);
      design.members.emplace_back();
    }
    design.groupOf.push_back(it->second);
    design.members[it->second].push_back(i);
  }
  return design;
}

std::vector<std::string> uniqueGroups(std::vector<std::string> codes) {
  return makeGroupDesign(codes).labels;
}

int countGroupMembers(const std::vector<std::string>& codes, const std::string& code) {
  int count = 0;
  for (const std::string& c : codes) {
    if (c == code) {
      ++count;
    }
  }
  return count;
}

NEWMAT::Matrix groupIndicatorMatrix(const std::vector<std::string>& codes,
                                    const std::vector<std::string>& groups) {
  NEWMAT::Matrix x = zeroMatrix(codes.size(), groups.size());
  double* data = x.Store();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    for (std::size_t j = 0; j < groups.size(); ++j) {
      if (codes[i] == groups[j]) {
        data[i * groups.size() + j] = 1.0;
      }
    }
  }
  return x;
}

NEWMAT::Matrix varianceMatrix(const NEWMAT::ColumnVector& v) {
  const std::size_t k = rowCount(v);
  NEWMAT::Matrix m = zeroMatrix(k, k);
  double* data = m.Store();
  const double* values = v.Store();
  for (std::size_t i = 0; i < k; ++i) {
    data[i * k + i] = values[i];
  }
  return m;
}

std::vector<GroupData> splitByGroup(const NEWMAT::ColumnVector& y, const NEWMAT::ColumnVector& v,
                                    const std::vector<std::string>& codes) {
  assert(rowCount(y) == codes.size() && rowCount(v) == codes.size() && "parallel inputs");
  const GroupDesign design = makeGroupDesign(codes);
  const double* effects = y.Store();
  const double* variances = v.Store();
  std::vector<GroupData> records;
  records.reserve(design.groupCount());
  for (const std::vector<std::size_t>& members : design.members) {
    const std::size_t n = members.size();
    GroupData record{filledColumn(n, 0.0), filledColumn(n, 1.0), zeroMatrix(n, n)};
    double* e = record.effects.Store();
    double* d = record.variances.Store();
    for (std::size_t p = 0; p < n; ++p) {
      e[p] = effects[members[p]];
      d[p * n + p] = variances[members[p]];
    }
    records.push_back(record);
  }
  return records;
}

}  // namespace sylvara
