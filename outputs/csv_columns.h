#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <string>

#include "outputs/format/csv_row.h"

namespace sylvara {

/// The columns of the CSV report, in order. A run of one tree has the first kBaseColumnCount;
/// a run of several trees also the section E columns from kTree on.
enum CsvColumn : std::size_t {
  kSection,
  kModel,
  kBlock,
  kGroup,
  kK,
  kQ,
  kDf,
  kP,
  kI2,
  kH2,
  kDfAdjusted,
  kPAdjusted,
  kI2Adjusted,
  kH2Adjusted,
  kMean,
  kVariance,
  kLower,
  kUpper,
  kZ2,
  kTau2,
  kAic,
  kDeviance,
  kTree,
  kMedian,
  kWithinVariance,
  kBetweenVariance,
  kRiv,
  kFmi,
  kColumnCount
};

inline constexpr std::size_t kBaseColumnCount = kTree;

/// The column names of the header line, in the order of CsvColumn.
inline constexpr std::array<const char*, kColumnCount> kCsvHeader = {"section",
                                                                     "model",
                                                                     "block",
                                                                     "group",
                                                                     "k",
                                                                     "Q",
                                                                     "df",
                                                                     "p",
                                                                     "I2",
                                                                     "H2",
                                                                     "df_adjusted",
                                                                     "p_adjusted",
                                                                     "I2_adjusted",
                                                                     "H2_adjusted",
                                                                     "mean",
                                                                     "variance",
                                                                     "lower",
                                                                     "upper",
                                                                     "z2",
                                                                     "tau2",
                                                                     "aic",
                                                                     "deviance",
                                                                     "tree",
                                                                     "median",
                                                                     "within_variance",
                                                                     "between_variance",
                                                                     "riv",
                                                                     "fmi"};

/// What every row of one table shares: how many columns it has, and the tree its rows are
/// about (empty for rows about no single tree).
struct CsvContext {
  std::size_t columns = kBaseColumnCount;
  std::string tree;
};

/// A row of `context`'s table with its key cells set: section, model, block, group and tree.
CsvRow csvReportRow(const CsvContext& context, const char* section, const char* model,
                    const char* block, const std::string& group);

/// The header line of a table of `columns` columns.
void writeCsvHeader(std::ostream& out, std::size_t columns);

}  // namespace sylvara
