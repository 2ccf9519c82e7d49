#include "driver/effect_columns.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "outputs/format/number_text.h"

namespace sylvara {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

const ColumnOption* optionOfRole(const std::string& role) {
  for (const ColumnOption& option : columnOptions()) {
    if (role == option.role) {
      return &option;
    }
  }
  return nullptr;
}

// Where each statistic of the measure sits in the table.
class StatisticColumns {
 public:
  StatisticColumns(const RawTable& table, const EffectRequest& request, MeasureData data,
                   const std::string& fileName)
      : table_(table), fileName_(fileName) {
    const std::string where = fileName + " line " + std::to_string(table.headerLine) + " (header)";
    std::string missing;
    for (const ColumnOption& option : columnOptions()) {
      if (option.data != data) {
        continue;
      }
      const std::string& name = request.*option.column;
      const auto at = std::find(table.columns.begin(), table.columns.end(), name);
      if (at == table.columns.end()) {
        missing += (missing.empty() ? "" : ", ") + (option.name + (" " + quotedText(name)));
        continue;
      }
      roles_.push_back(option.role);
      index_.push_back(static_cast<std::size_t>(at - table.columns.begin()));
    }
    if (!missing.empty()) {
      throw InputError(where + ": the header does not name the columns of " + missing);
    }
    for (const std::string& column : table.columns) {
      const std::string lower = lowerCase(column);
      if (lower == "yi" || lower == "vi" || lower == "effect" || lower == "variance" ||
          (!request.controlColumn.empty() && column == request.controlColumn)) {
        throw InputError(where + ": the header already names a column " + quotedText(column) +
                         ", which --measure " + request.measure + " computes");
      }
    }
  }

  // Statistic `role` of record r; NaN for a missing sd where `missingSd` allows it.
  double value(std::size_t r, const std::string& role, bool missingSd) const {
    const std::string& field = table_.records[r][columnOf(role)];
    if (missingSd && role.compare(0, 2, "sd") == 0 && (field.empty() || field == "NA")) {
      return kMissing;
    }
    const char* begin = field.c_str();
    char* end = nullptr;
    const double x = std::strtod(begin, &end);
    const bool number = end != begin && end == begin + field.size() &&
                        field.find_first_of("xXpP") == std::string::npos && std::isfinite(x);
    if (!number) {
      fail(r, role,
           quotedText(field) + " is not a number" +
               (role.compare(0, 2, "sd") == 0 && (field.empty() || field == "NA")
                    ? " (a missing sd takes --pooled-cv)"
                    : ""));
    }
    return x;
  }

  [[noreturn]] void fail(std::size_t r, const std::string& role, const std::string& what) const {
    const ColumnOption* option = optionOfRole(role);
    throw InputError(fileName_ + " line " + std::to_string(table_.lines[r]) + " (record " +
                     std::to_string(r + 1) + "), column " +
                     quotedText(table_.columns[columnOf(role)]) + " (" + option->what +
                     "): " + what);
  }

 private:
  std::size_t columnOf(const std::string& role) const {
    return index_[static_cast<std::size_t>(std::find(roles_.begin(), roles_.end(), role) -
                                           roles_.begin())];
  }

  const RawTable& table_;
  const std::string& fileName_;
  std::vector<std::string> roles_;
  std::vector<std::size_t> index_;
};

GroupSummary group(const StatisticColumns& columns, std::size_t r, int g, bool missingSd) {
  const std::string n = std::to_string(g);
  return {columns.value(r, "m" + n, false), columns.value(r, "sd" + n, missingSd),
          columns.value(r, "n" + n, false)};
}

std::vector<EffectSize> meanEffects(EffectMeasure measure, const StatisticColumns& columns,
                                    std::size_t records, const std::string& pooled,
                                    const std::string& fileName) {
  std::vector<GroupSummary> t;
  std::vector<GroupSummary> c;
  for (std::size_t r = 0; r < records; ++r) {
    t.push_back(group(columns, r, 1, !pooled.empty()));
    c.push_back(group(columns, r, 2, !pooled.empty()));
  }
  std::optional<PooledCv> cv;
  std::vector<bool> reported(records, true);
  std::vector<EffectSize> effects;
  std::size_t r = 0;
  try {
    if (!pooled.empty()) {
      // Only records whose statistics give an effect of their own enter the pooled CV.
      for (r = 0; r < records; ++r) {
        if (!std::isnan(t[r].sd) && !std::isnan(c[r].sd)) {
          meanEffect(measure, t[r], c[r]);
        } else {
          pooledCvEffect(measure, t[r], c[r], PooledCv{});
        }
      }
      cv = pooledCv(t, c, &reported);
    }
    for (r = 0; r < records; ++r) {
      effects.push_back(cv && (pooled == "all" || !reported[r])
                            ? pooledCvEffect(measure, t[r], c[r], *cv)
                            : meanEffect(measure, t[r], c[r]));
    }
  } catch (const InvalidStatistic& bad) {
    if (r == records) {
      throw InputError(fileName + ": " + bad.what() + " (--pooled-cv)");
    }
    columns.fail(r, bad.role(), bad.what());
  }
  return effects;
}

std::vector<EffectSize> otherEffects(EffectMeasure measure, const StatisticColumns& columns,
                                     std::size_t records) {
  std::vector<EffectSize> effects;
  for (std::size_t r = 0; r < records; ++r) {
    try {
      if (measure == EffectMeasure::kZcor) {
        effects.push_back(
            correlationEffect(columns.value(r, "ri", false), columns.value(r, "ni", false)));
      } else {
        effects.push_back(countEffect(measure, columns.value(r, "ai", false),
                                      columns.value(r, "bi", false), columns.value(r, "ci", false),
                                      columns.value(r, "di", false)));
      }
    } catch (const InvalidStatistic& bad) {
      columns.fail(r, bad.role(), bad.what());
    }
  }
  return effects;
}

}  // namespace

const std::vector<ColumnOption>& columnOptions() {
  using R = EffectRequest;
  static const std::vector<ColumnOption> kOptions = {
      {"--m1", "m1", &R::m1, MeasureData::kMeans, "mean of group 1"},
      {"--sd1", "sd1", &R::sd1, MeasureData::kMeans, "sd of group 1"},
      {"--n1", "n1", &R::n1, MeasureData::kMeans, "size of group 1"},
      {"--m2", "m2", &R::m2, MeasureData::kMeans, "mean of group 2, the control"},
      {"--sd2", "sd2", &R::sd2, MeasureData::kMeans, "sd of group 2"},
      {"--n2", "n2", &R::n2, MeasureData::kMeans, "size of group 2"},
      {"--ri", "ri", &R::ri, MeasureData::kCorrelation, "correlation"},
      {"--ni", "ni", &R::ni, MeasureData::kCorrelation, "sample size"},
      {"--ai", "ai", &R::ai, MeasureData::kCounts, "events in group 1"},
      {"--bi", "bi", &R::bi, MeasureData::kCounts, "non-events in group 1"},
      {"--ci", "ci", &R::ci, MeasureData::kCounts, "events in group 2, the control"},
      {"--di", "di", &R::di, MeasureData::kCounts, "non-events in group 2"},
  };
  return kOptions;
}

std::string effectRequestError(const EffectRequest& request) {
  const std::optional<EffectMeasure> measure = effectMeasure(request.measure);
  if (!measure) {
    return "--measure takes ROM, ROMBC, SMD, CVR, VR, ZCOR, OR or RR, not \"" + request.measure +
           "\"";
  }
  const MeasureData data = measureData(*measure);
  for (const ColumnOption& option : columnOptions()) {
    const bool given = !(request.*option.column).empty();
    if (option.data == data && !given) {
      return std::string("--measure ") + measureCode(*measure) + " reads " + option.what +
             " from the column " + option.name + " names; give " + option.name;
    }
    if (option.data != data && given) {
      return std::string(option.name) + " is not read by --measure " + measureCode(*measure);
    }
  }
  if (!request.pooledCv.empty()) {
    if (request.pooledCv != "missing" && request.pooledCv != "all") {
      return "--pooled-cv takes missing or all, not \"" + request.pooledCv + "\"";
    }
    if (*measure != EffectMeasure::kRom && *measure != EffectMeasure::kRomBc) {
      return "--pooled-cv fills in the sds of ROM and ROMBC, not of " +
             std::string(measureCode(*measure));
    }
  }
  if (!request.controlColumn.empty() && data == MeasureData::kCorrelation) {
    return "ZCOR has no control group whose covariance a shared control could bring";
  }
  return "";
}

CorrectedRecords appendEffectColumns(RawTable& table, const EffectRequest& request,
                                     const std::string& fileName) {
  const EffectMeasure measure = *effectMeasure(request.measure);
  const MeasureData data = measureData(measure);
  const StatisticColumns columns(table, request, data, fileName);
  const std::size_t records = table.records.size();
  const std::vector<EffectSize> effects =
      data == MeasureData::kMeans
          ? meanEffects(measure, columns, records, request.pooledCv, fileName)
          : otherEffects(measure, columns, records);
  table.columns.push_back("yi");
  table.columns.push_back("vi");
  if (!request.controlColumn.empty()) {
    table.columns.push_back(request.controlColumn);
  }
  CorrectedRecords corrected;
  for (std::size_t r = 0; r < records; ++r) {
    std::vector<std::string>& fields = table.records[r];
    fields.push_back(shortestText(effects[r].yi));
    fields.push_back(shortestText(effects[r].vi));
    if (!request.controlColumn.empty()) {
      fields.push_back(shortestText(effects[r].control));
    }
    if (effects[r].cellsCorrected) {
      corrected.push_back(r + 1);
    }
  }
  return corrected;
}

std::string correctedCellsNotice(const CorrectedRecords& records) {
  if (records.empty()) {
    return "";
  }
  std::string list;
  for (std::size_t r : records) {
    list += (list.empty() ? "" : ", ") + std::to_string(r);
  }
  return "0.5 added to every cell of the 2x2 tables with a zero cell: record" +
         std::string(records.size() == 1 ? " " : "s ") + list;
}

}  // namespace sylvara
