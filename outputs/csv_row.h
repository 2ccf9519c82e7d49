#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "meta/analysis_result.h"
#include "outputs/csv_report.h"
#include "outputs/format/number_text.h"
#include "outputs/heterogeneity_shares.h"

namespace sylvara {

/// The columns of the CSV table, in order. A run of one tree has the first kBaseColumnCount;
/// a run of several trees also the section E columns from kTree on.
enum CsvColumn {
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

/// One row of the table, its cells empty until set.
class CsvRow {
 public:
  CsvRow(const CsvContext& context, const char* section, const char* model, const char* block,
         const std::string& group)
      : columns_(context.columns) {
    cells_[kSection] = section;
    cells_[kModel] = model;
    cells_[kBlock] = block;
    cells_[kGroup] = group;
    cells_[kTree] = context.tree;
  }

  void text(CsvColumn c, const std::string& value) { cells_[c] = value; }
  void integer(CsvColumn c, long long value) { cells_[c] = std::to_string(value); }
  /// Full precision; the cell stays empty when the value is not finite.
  void number(CsvColumn c, double value) {
    if (std::isfinite(value)) {
      cells_[c] = shortestText(value);
    }
  }
  void optionalNumber(CsvColumn c, const std::optional<double>& value) {
    if (value) {
      number(c, *value);
    }
  }

  /// Q, df, p and, for df > 0, I² and H² into the plain or the adjusted columns.
  void test(const ChiSquareTest& t, bool adjusted) {
    if (!adjusted) {
      number(kQ, t.q);
    }
    integer(adjusted ? kDfAdjusted : kDf, t.df);
    optionalNumber(adjusted ? kPAdjusted : kP, t.p);
    if (const std::optional<HeterogeneityShares> shares = heterogeneityShares(t)) {
      number(adjusted ? kI2Adjusted : kI2, shares->i2);
      number(adjusted ? kH2Adjusted : kH2, shares->h2);
    }
  }

  /// The row's first `columns` cells and a line end.
  void write(std::ostream& out) const {
    std::string line;
    for (std::size_t c = 0; c < columns_; ++c) {
      if (c > 0) {
        line.push_back(',');
      }
      line += csvField(cells_[c]);
    }
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }

 private:
  std::size_t columns_;
  std::array<std::string, kColumnCount> cells_;
};

/// The header line of a table of `columns` columns.
inline void writeCsvHeader(std::ostream& out, std::size_t columns) {
  std::string header;
  for (std::size_t c = 0; c < columns; ++c) {
    if (c > 0) {
      header.push_back(',');
    }
    header += kCsvHeader[c];
  }
  header.push_back('\n');
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
}

}  // namespace sylvara
