#include "driver/sampling_input.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "base/errors.h"
#include "base/quoted_text.h"

namespace sylvara {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string recordText(const StudyTable& table, std::size_t r) {
  return "record " + std::to_string(r + 1) + " (line " + std::to_string(table.lines[r]) + ")";
}

std::string recordList(const StudyTable& table, const std::vector<std::size_t>& rows) {
  std::string text;
  for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(rows[i] + 1);
  }
  if (rows.size() > 10) {
    text += " and " + std::to_string(rows.size() - 10) + " more";
  }
  (void)table;
  return "records " + text;
}

// The fields of a named column of `table`: the study column or one kept by name.
const std::vector<std::string>& columnFields(const StudyTable& table, const std::string& name,
                                             const std::string& option,
                                             const std::string& dataFile) {
  if (table.studies && sameName(name, "study")) {
    return table.studyCodes;
  }
  for (std::size_t c = 0; c < table.otherColumns.size(); ++c) {
    if (sameName(table.otherColumns[c], name)) {
      return table.otherFields[c];
    }
  }
  throw InputError(dataFile + ": " + option + " names column " + quotedText(name) +
                   ", which the header does not hold");
}

bool missingCode(const std::string& code) { return code.empty() || code == "NA"; }

bool parseNumber(const std::string& text, double* value) {
  std::size_t used = 0;
  try {
    *value = std::stod(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size() && std::isfinite(*value);
}

struct Clusters {
  std::vector<std::size_t> of;
  std::vector<std::string> names;
};

// Numbers the clusters of `keys` (kNoCluster stays), named by their keys.
Clusters numbered(const std::vector<std::string>& keys, const std::vector<bool>& inNone) {
  Clusters c;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if (inNone[r]) {
      c.of.push_back(kNoCluster);
      continue;
    }
    const auto found = index.emplace(keys[r], c.names.size());
    if (found.second) {
      c.names.push_back(keys[r]);
    }
    c.of.push_back(found.first->second);
  }
  return c;
}

void requirePositiveDefinite(const SamplingCovariance& v, const StudyTable& table,
                             const std::string& file) {
  for (const SamplingBlock& block : v.blocks) {
    const std::size_t at = failingRow(block);
    if (at < block.rows.size()) {
      throw InputError(file + ": the sampling covariance of cluster " + quotedText(block.cluster) +
                       " (" + recordList(table, block.rows) +
                       ") is not positive definite: it breaks down at " +
                       recordText(table, block.rows[at]) +
                       "; a correlation or covariance is too large for the variances");
    }
  }
}

// Throws for the first record whose value of column `name` is empty or NA: `what` needs it.
void requireEveryCode(const StudyTable& table, const std::vector<std::string>& codes,
                      const std::string& name, const std::string& what,
                      const std::string& dataFile) {
  for (std::size_t r = 0; r < codes.size(); ++r) {
    if (missingCode(codes[r])) {
      throw InputError(dataFile + " line " + std::to_string(table.lines[r]) + " (record " +
                       std::to_string(r + 1) + "): column " + quotedText(name) +
                       " is empty, so the record has no cluster for " + what +
                       "; give every record its cluster");
    }
  }
}

SamplingCovariance rhoCovariance(const StudyTable& table, const SamplingRequest& request,
                                 const std::string& dataFile) {
  if (request.rhoCluster.empty() && !table.studies) {
    throw InputError(dataFile +
                     ": --rho correlates the effects of one study, but the header "
                     "names no study column; name the clusters with --rho-cluster");
  }
  const std::string name = request.rhoCluster.empty() ? "study" : request.rhoCluster;
  const std::vector<std::string>& codes = columnFields(table, name, "--rho-cluster", dataFile);
  requireEveryCode(table, codes, name, "--rho", dataFile);
  const Clusters c = numbered(codes, std::vector<bool>(codes.size(), false));
  return correlatedCovariance(table.variances, c.of, c.names, *request.rho);
}

SamplingCovariance sharedCovariance(const StudyTable& table, const SamplingRequest& request,
                                    const std::string& dataFile) {
  const std::vector<std::string>& codes =
      columnFields(table, request.sharedControl, "--shared-control", dataFile);
  const std::vector<std::string>& values =
      columnFields(table, request.controlVariance, "--control-variance", dataFile);
  std::vector<std::string> keys;
  std::vector<bool> none;
  std::vector<double> shared(codes.size(), 0.0);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    const std::string study = table.studies ? table.studyCodes[r] : std::string();
    keys.push_back(table.studies ? "study " + study + ", control " + codes[r] : codes[r]);
    none.push_back(missingCode(codes[r]));
    if (!none.back() && !(parseNumber(values[r], &shared[r]) && shared[r] >= 0.0)) {
      throw InputError(dataFile + " line " + std::to_string(table.lines[r]) + " (record " +
                       std::to_string(r + 1) + "): column " + quotedText(request.controlVariance) +
                       " holds " + quotedText(values[r]) +
                       ", not a covariance (a finite number, 0 or more)");
    }
  }
  const Clusters c = numbered(keys, none);
  std::vector<std::size_t> first(c.names.size(), kNoCluster);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    if (c.of[r] == kNoCluster) {
      continue;
    }
    std::size_t& f = first[c.of[r]];
    if (f == kNoCluster) {
      f = r;
    } else if (std::fabs(shared[r] - shared[f]) > 1e-9 * std::fabs(shared[f])) {
      throw InputError(dataFile + " line " + std::to_string(table.lines[r]) + " (record " +
                       std::to_string(r + 1) + "): cluster " + quotedText(c.names[c.of[r]]) +
                       " shares one control, but its covariance " + quotedText(values[r]) +
                       " differs from " + quotedText(values[f]) + " of " + recordText(table, f) +
                       "; give the control's one value");
    }
  }
  SamplingCovariance v = sharedControlCovariance(table.variances, c.of, c.names, shared);
  return v;
}

std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
    } else if (ch == ',' && !quoted) {
      fields.push_back(field);
      field.clear();
    } else if (ch != '\r') {
      field += ch;
    }
  }
  fields.push_back(field);
  for (std::string& f : fields) {
    const std::size_t begin = f.find_first_not_of(" \t");
    const std::size_t end = f.find_last_not_of(" \t");
    f = begin == std::string::npos ? std::string() : f.substr(begin, end - begin + 1);
  }
  return fields;
}

bool recordNumber(const std::string& text, std::size_t records, std::size_t* row) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long n = std::stoull(text);
  if (n < 1 || n > records) {
    return false;
  }
  *row = static_cast<std::size_t>(n - 1);
  return true;
}

// One entry of the file: where it stands and what it gives.
struct VcovEntry {
  long line;
  double value;
  std::string text;
};

SamplingCovariance readVcovFile(const StudyTable& table, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    throw InputError("Could not open: " + file);
  }
  const std::size_t records = table.variances.size();
  std::vector<std::size_t> clusterOf(records, kNoCluster);
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> index;
  std::map<std::pair<std::size_t, std::size_t>, VcovEntry> entries;  // (larger, smaller) row
  std::string line;
  long number = 0;
  bool first = true;
  while (std::getline(in, line)) {
    ++number;
    const std::vector<std::string> f = csvFields(line);
    if (f.size() == 1 && f[0].empty()) {
      continue;
    }
    const std::string at = file + " line " + std::to_string(number) + ": ";
    std::size_t i = 0;
    std::size_t j = 0;
    double value = 0.0;
    if (first && f.size() == 4 && !parseNumber(f[3], &value)) {
      first = false;
      continue;  // a header
    }
    first = false;
    if (f.size() != 4) {
      throw InputError(at + "a record holds 4 fields, cluster,row,row,covariance, not " +
                       std::to_string(f.size()));
    }
    for (int c = 1; c <= 2; ++c) {
      if (!recordNumber(f[c], records, c == 1 ? &i : &j)) {
        throw InputError(at + "row " + quotedText(f[c]) + " names no record of " +
                         "the data file, which holds records 1 to " + std::to_string(records));
      }
    }
    if (!parseNumber(f[3], &value)) {
      throw InputError(at + "covariance " + quotedText(f[3]) + " is not a finite number");
    }
    const std::size_t cluster = index.emplace(f[0], names.size()).first->second;
    if (cluster == names.size()) {
      names.push_back(f[0]);
    }
    for (std::size_t r : {i, j}) {
      if (clusterOf[r] != kNoCluster && clusterOf[r] != cluster) {
        throw InputError(at + recordText(table, r) + " lies in cluster " +
                         quotedText(names[clusterOf[r]]) + " and in cluster " + quotedText(f[0]) +
                         "; a record belongs to one block of V");
      }
      clusterOf[r] = cluster;
    }
    if (i == j) {
      if (std::fabs(value - table.variances[i]) > 1e-9 * table.variances[i]) {
        throw InputError(at + "the diagonal entry " + quotedText(f[3]) + " of " +
                         recordText(table, i) +
                         " differs from its sampling variance in the "
                         "data file; give the same value or leave the diagonal out");
      }
      continue;
    }
    const auto key = std::make_pair(std::max(i, j), std::min(i, j));
    const auto found = entries.emplace(key, VcovEntry{number, value, f[3]});
    if (!found.second && found.first->second.value != value) {
      throw InputError(at + "records " + std::to_string(key.second + 1) + " and " +
                       std::to_string(key.first + 1) + " of cluster " + quotedText(f[0]) +
                       " have covariance " + quotedText(f[3]) + " here and " +
                       quotedText(found.first->second.text) + " on line " +
                       std::to_string(found.first->second.line) + "; give one value");
    }
  }
  SamplingCovariance v =
      sharedControlCovariance(table.variances, clusterOf, names, std::vector<double>(records, 0.0));
  v.kind = SamplingKind::kFile;
  for (SamplingBlock& block : v.blocks) {
    const std::size_t b = block.rows.size();
    for (std::size_t x = 0; x < b; ++x) {
      for (std::size_t y = 0; y < b; ++y) {
        const auto found = entries.find(
            {std::max(block.rows[x], block.rows[y]), std::min(block.rows[x], block.rows[y])});
        if (x != y) {
          block.covariance[x * b + y] = found == entries.end() ? 0.0 : found->second.value;
        }
      }
    }
  }
  return v;
}

}  // namespace

SamplingCovariance samplingCovariance(const StudyTable& table, const SamplingRequest& request,
                                      const std::string& dataFile) {
  SamplingCovariance v;
  if (request.rho) {
    v = rhoCovariance(table, request, dataFile);
    requirePositiveDefinite(v, table, dataFile);
  } else if (!request.sharedControl.empty()) {
    v = sharedCovariance(table, request, dataFile);
    requirePositiveDefinite(v, table, dataFile);
  } else if (!request.vcovFile.empty()) {
    v = readVcovFile(table, request.vcovFile);
    requirePositiveDefinite(v, table, request.vcovFile);
  }
  return v;
}

std::pair<std::string, std::string> diagonalSectionsNotice(SamplingKind kind) {
  const char* given = kind == SamplingKind::kRho             ? "--rho"
                      : kind == SamplingKind::kSharedControl ? "--shared-control"
                                                             : "--vcov";
  return {std::string("sections A to C take each record's own sampling variance; the "
                      "covariances of ") +
              given + " enter section D only",
          "Sections A to C fitted with independent sampling errors"};
}

void readRobustClusters(StudyTable& table, const std::string& column, const std::string& dataFile) {
  if (column.empty() && !table.studies) {
    throw InputError(dataFile +
                     ": --robust clusters the effects by study, but the header names no study "
                     "column; name the clusters with --cluster");
  }
  const std::string name = column.empty() ? "study" : column;
  const std::vector<std::string>& codes = columnFields(table, name, "--cluster", dataFile);
  requireEveryCode(table, codes, name, "--robust", dataFile);
  const Clusters c = numbered(codes, std::vector<bool>(codes.size(), false));
  table.robustCluster = c.of;
  table.robustClusterNames = c.names;
  table.robustClusterColumn = name;
}

}  // namespace sylvara
