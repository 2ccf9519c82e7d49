#pragma once

#include <optional>
#include <string>

#include "driver/study_table.h"
#include "meta/sampling_covariance.h"

namespace sylvara {

/// What the command line asks of section D's sampling covariance; nothing asks for diag(v).
struct SamplingRequest {
  std::optional<double> rho;  // --rho, in (−1, 1)
  std::string rhoCluster;     // its clusters' column; empty: the study column
  std::string sharedControl;  // --shared-control's column of codes
  std::string controlVariance;
  std::string vcovFile;
};

/// V over the records of `table` (record r is row r) as `request` asks: ρ within the clusters
/// of a column; the control variance within the effects of one study that share a control code
/// (a record with an empty or NA code shares none); or the blocks of a --vcov file (see the
/// README). Throws InputError naming the file, line, cluster and records for a column that is
/// missing or has an empty cluster value, a value that is not a number, a record named twice
/// or not at all in the data, a diagonal entry other than the record's variance, two
/// covariances for one pair, and a block that is not positive definite.
SamplingCovariance samplingCovariance(const StudyTable& table, const SamplingRequest& request,
                                      const std::string& dataFile);

/// Reads the clusters of section D's robust inference into `table`: the named column's values
/// (empty `column`: the study column), numbered in order of appearance. Throws InputError naming
/// the file, line and record for a missing column and for an empty or NA value.
void readRobustClusters(StudyTable& table, const std::string& column, const std::string& dataFile);

/// The notice that sections A to C keep each record's own variance, for a V not diagonal.
std::pair<std::string, std::string> diagonalSectionsNotice(SamplingKind kind);

}  // namespace sylvara
