#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sylvara {

/// The effect sizes computed from the raw statistics of a record.
enum class EffectMeasure {
  kRom,    // ln of the ratio of means
  kRomBc,  // the same with its second-order bias correction
  kSmd,    // Hedges' g
  kCvr,    // ln of the ratio of coefficients of variation
  kVr,     // ln of the ratio of standard deviations
  kZcor,   // Fisher's z of a correlation
  kOr,     // ln odds ratio of a 2x2 table
  kRr,     // ln risk ratio of a 2x2 table
};

/// What a measure is computed from.
enum class MeasureData { kMeans, kCorrelation, kCounts };

/// The measure a code names (ROM, ROMBC, SMD, CVR, VR, ZCOR, OR, RR, in any letter case);
/// empty for any other text.
std::optional<EffectMeasure> effectMeasure(const std::string& code);

/// The measure's code in upper case, as effectMeasure reads it.
const char* measureCode(EffectMeasure measure);

/// The statistics the measure reads.
MeasureData measureData(EffectMeasure measure);

/// One group's summary. `sd` is NaN where the record does not report it.
struct GroupSummary {
  double mean = 0.0;
  double sd = 0.0;
  double n = 0.0;
};

/// A statistic that cannot give an effect: `role` names it as the options do ("m1", "sd2",
/// "ni", "ci"), what() says what is wrong with its value.
class InvalidStatistic : public std::runtime_error {
 public:
  InvalidStatistic(std::string role, const std::string& what)
      : std::runtime_error(what), role_(std::move(role)) {}
  const std::string& role() const { return role_; }

 private:
  std::string role_;
};

/// An effect, its sampling variance and the control group's (group 2's) own term of that
/// variance: the covariance a shared control brings between two effects that share it.
struct EffectSize {
  double yi = 0.0;
  double vi = 0.0;
  double control = 0.0;
  bool cellsCorrected = false;  // 0.5 was added to every cell of a table with a zero cell
};

/// The squared coefficients of variation that stand in for each record's own (pooled CV):
/// per group, the mean of (sd/mean)^2 weighted by n over the records reporting both sds.
struct PooledCv {
  double treatment = 0.0;  // group 1
  double control = 0.0;    // group 2
};

/// ROM, ROMBC, SMD, CVR or VR of group 1 against group 2 (the control). Throws
/// InvalidStatistic for n < 2, a missing or negative sd, a mean of 0 or less where its log is
/// taken, an sd of 0 where it is divided by or its log taken, or an effect beyond the double
/// range.
EffectSize meanEffect(EffectMeasure measure, const GroupSummary& treatment,
                      const GroupSummary& control);

/// ROM or ROMBC with the pooled squared CVs in place of the record's own; its sds are not read.
/// Throws InvalidStatistic as meanEffect does for the means and sizes.
EffectSize pooledCvEffect(EffectMeasure measure, const GroupSummary& treatment,
                          const GroupSummary& control, const PooledCv& cv);

/// The pooled squared CVs of records whose sds are reported (NaN: not); `used[r]` is true for
/// the records that enter it. Throws InvalidStatistic when no record reports both sds.
PooledCv pooledCv(const std::vector<GroupSummary>& treatment,
                  const std::vector<GroupSummary>& control, std::vector<bool>* used);

/// ZCOR of a correlation r over n pairs. Throws InvalidStatistic for |r| >= 1 or n <= 3.
EffectSize correlationEffect(double r, double n);

/// OR or RR of a 2x2 table: events ai and non-events bi in group 1, ci and di in group 2.
/// A table with a zero cell takes 0.5 in every cell. Throws InvalidStatistic for a negative
/// count or a group without subjects.
EffectSize countEffect(EffectMeasure measure, double ai, double bi, double ci, double di);

}  // namespace sylvara
