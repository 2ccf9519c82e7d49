#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/study_table.h"
#include "meta/effect_sizes.h"

namespace sylvara {

/// How the effect sizes are computed from a table's raw statistics: the measure and the
/// columns it reads.
struct EffectRequest {
  std::string measure;  // the code as given (ROM, SMD, ...); empty: the effects are read
  // The columns of each statistic, by the option that names them ("--m1" sets m1).
  std::string m1, sd1, n1, m2, sd2, n2, ri, ni, ai, bi, ci, di;
  std::string pooledCv;       // --pooled-cv: "missing", "all" or empty
  std::string controlColumn;  // the column of the shared control's covariance; empty: none
};

/// One option that names a column of raw statistics.
struct ColumnOption {
  const char* name;  // "--m1"
  const char* role;  // "m1", as InvalidStatistic names it
  std::string EffectRequest::*column;
  MeasureData data;  // the measures that read it
  const char* what;  // "mean of group 1"
};

/// Every column option, in the order of the help texts.
const std::vector<ColumnOption>& columnOptions();

/// What is wrong with the request as a command line gives it (an unknown measure, a column
/// option missing or not read by the measure, --pooled-cv for a measure other than ROM or
/// ROMBC or with a value other than missing or all, a shared control for ZCOR), or "".
std::string effectRequestError(const EffectRequest& request);

/// The records whose 2x2 table took 0.5 in every cell (1-based), for the notice saying so.
using CorrectedRecords = std::vector<std::size_t>;

/// Appends the columns yi and vi (and the request's control column) computed by the request
/// from its columns. Throws InputError naming the file and the header for a column that is
/// missing or already present, and the file, line, record and column for a field that is not
/// a number or a statistic that gives no effect (InvalidStatistic). An sd field that is empty
/// or NA is missing, which only --pooled-cv accepts. Returns the records whose cells were
/// corrected.
CorrectedRecords appendEffectColumns(RawTable& table, const EffectRequest& request,
                                     const std::string& fileName);

/// The action of the notice of corrected cells.
constexpr const char* kCorrectedCellsAction = "Effect sizes computed with the corrected cells";

/// "0.5 added to every cell of the 2x2 tables with a zero cell: records 1, 4", or "" for none.
std::string correctedCellsNotice(const CorrectedRecords& records);

}  // namespace sylvara
