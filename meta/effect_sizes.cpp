#include "meta/effect_sizes.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace sylvara {

namespace {

struct MeasureName {
  EffectMeasure measure;
  const char* code;
  MeasureData data;
};

constexpr MeasureName kMeasures[] = {
    {EffectMeasure::kRom, "ROM", MeasureData::kMeans},
    {EffectMeasure::kRomBc, "ROMBC", MeasureData::kMeans},
    {EffectMeasure::kSmd, "SMD", MeasureData::kMeans},
    {EffectMeasure::kCvr, "CVR", MeasureData::kMeans},
    {EffectMeasure::kVr, "VR", MeasureData::kMeans},
    {EffectMeasure::kZcor, "ZCOR", MeasureData::kCorrelation},
    {EffectMeasure::kOr, "OR", MeasureData::kCounts},
    {EffectMeasure::kRr, "RR", MeasureData::kCounts},
};

const MeasureName& entry(EffectMeasure measure) {
  for (const MeasureName& m : kMeasures) {
    if (m.measure == measure) {
      return m;
    }
  }
  return kMeasures[0];
}

std::string text(double x) {
  std::ostringstream out;
  out.precision(15);
  out << x;
  return out.str();
}

// Group g's role for a statistic: "m1", "sd2", "n1".
std::string role(const char* statistic, int group) {
  return std::string(statistic) + std::to_string(group);
}

void checkSize(double n, int group, double least) {
  if (!(n >= least)) {
    throw InvalidStatistic(role("n", group), "sample size " + text(n) + " is below " + text(least));
  }
}

void checkPositiveMean(double mean, int group, const char* why) {
  if (!(mean > 0.0)) {
    throw InvalidStatistic(role("m", group), "mean " + text(mean) + " is not positive, and " + why);
  }
}

void checkSd(double sd, int group, bool positive, const char* why) {
  if (std::isnan(sd)) {
    throw InvalidStatistic(role("sd", group), "the standard deviation is missing");
  }
  if (sd < 0.0) {
    throw InvalidStatistic(role("sd", group), "standard deviation " + text(sd) + " is negative");
  }
  if (positive && sd == 0.0) {
    throw InvalidStatistic(role("sd", group), std::string("standard deviation 0 ") + why);
  }
}

EffectSize finite(EffectSize e, const char* role) {
  if (!std::isfinite(e.yi) || !std::isfinite(e.vi) || !std::isfinite(e.control)) {
    throw InvalidStatistic(role, "the effect or its variance lies beyond the range of numbers");
  }
  return e;
}

// ln(m1/m2) with squared CVs over n, plain or with Lajeunesse's (2015) second-order
// correction of estimate and variance: + (c1 - c2)/2 and + (c1^2 + c2^2)/2, c_g = CV_g^2/n_g.
EffectSize ratioOfMeans(bool corrected, const GroupSummary& t, const GroupSummary& c, double cv2t,
                        double cv2c) {
  const double ct = cv2t / t.n;
  const double cc = cv2c / c.n;
  EffectSize e;
  e.yi = std::log(t.mean) - std::log(c.mean);
  e.vi = ct + cc;
  e.control = cc;
  if (corrected) {
    e.yi += 0.5 * (ct - cc);
    e.vi += 0.5 * (ct * ct + cc * cc);
    e.control += 0.5 * cc * cc;
  }
  return finite(e, "m1");
}

// Hedges' g: d on the pooled sd times the exact J = G(m/2) / (sqrt(m/2) G((m-1)/2)),
// m = n1 + n2 - 2; variance 1/n1 + 1/n2 + g^2 / (2 (n1 + n2)) (Hedges 1981, the large-sample
// form).
EffectSize hedgesG(const GroupSummary& t, const GroupSummary& c) {
  const double m = t.n + c.n - 2.0;
  // Scaled by the larger sd, so that squares past the range of doubles cannot turn the pooled
  // sd into infinity and g into 0.
  const double larger = std::max(t.sd, c.sd);
  const double rt = larger > 0.0 ? t.sd / larger : 0.0;
  const double rc = larger > 0.0 ? c.sd / larger : 0.0;
  const double pooled = larger * std::sqrt(((t.n - 1.0) * rt * rt + (c.n - 1.0) * rc * rc) / m);
  if (!(pooled > 0.0)) {
    throw InvalidStatistic("sd1",
                           "both standard deviations are 0, and the difference is divided by "
                           "their pooled value");
  }
  const double j =
      std::exp(std::lgamma(m / 2.0) - 0.5 * std::log(m / 2.0) - std::lgamma((m - 1.0) / 2.0));
  EffectSize e;
  e.yi = j * (t.mean - c.mean) / pooled;
  e.vi = 1.0 / t.n + 1.0 / c.n + e.yi * e.yi / (2.0 * (t.n + c.n));
  e.control = 1.0 / c.n;
  return finite(e, "m1");
}

// lnVR and lnCVR (Nakagawa et al. 2015): the log ratio of sds, or of CVs, with the small-sample
// term 1/(2(n1-1)) - 1/(2(n2-1)); variance 1/(2(n_g-1)) per group, plus CV_g^2/n_g for lnCVR.
EffectSize variability(bool ofCv, const GroupSummary& t, const GroupSummary& c) {
  const double st = 1.0 / (2.0 * (t.n - 1.0));
  const double sc = 1.0 / (2.0 * (c.n - 1.0));
  EffectSize e;
  e.yi = std::log(t.sd) - std::log(c.sd) + st - sc;
  e.vi = st + sc;
  e.control = sc;
  if (ofCv) {
    const double ct = t.sd * t.sd / (t.n * t.mean * t.mean);
    const double cc = c.sd * c.sd / (c.n * c.mean * c.mean);
    e.yi -= std::log(t.mean) - std::log(c.mean);
    e.vi += ct + cc;
    e.control += cc;
  }
  return finite(e, "sd1");
}

void checkMeansAndSizes(EffectMeasure measure, const GroupSummary& t, const GroupSummary& c) {
  for (int g = 1; g <= 2; ++g) {
    const GroupSummary& s = g == 1 ? t : c;
    checkSize(s.n, g, 2.0);
    if (measure == EffectMeasure::kRom || measure == EffectMeasure::kRomBc) {
      checkPositiveMean(s.mean, g, "the ratio of means takes its log");
    } else if (measure == EffectMeasure::kCvr) {
      checkPositiveMean(s.mean, g, "the ratio of CVs takes its log");
    }
  }
}

}  // namespace

std::optional<EffectMeasure> effectMeasure(const std::string& code) {
  std::string upper = code;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  for (const MeasureName& m : kMeasures) {
    if (upper == m.code) {
      return m.measure;
    }
  }
  return std::nullopt;
}

const char* measureCode(EffectMeasure measure) { return entry(measure).code; }

MeasureData measureData(EffectMeasure measure) { return entry(measure).data; }

EffectSize meanEffect(EffectMeasure measure, const GroupSummary& t, const GroupSummary& c) {
  checkMeansAndSizes(measure, t, c);
  const bool logOfSd = measure == EffectMeasure::kCvr || measure == EffectMeasure::kVr;
  for (int g = 1; g <= 2; ++g) {
    checkSd(g == 1 ? t.sd : c.sd, g, logOfSd, "has no log");
  }
  switch (measure) {
    case EffectMeasure::kRom:
    case EffectMeasure::kRomBc:
      return ratioOfMeans(measure == EffectMeasure::kRomBc, t, c, t.sd * t.sd / (t.mean * t.mean),
                          c.sd * c.sd / (c.mean * c.mean));
    case EffectMeasure::kSmd:
      return hedgesG(t, c);
    case EffectMeasure::kCvr:
    case EffectMeasure::kVr:
      return variability(measure == EffectMeasure::kCvr, t, c);
    default:
      break;
  }
  throw std::logic_error("meanEffect of a measure not computed from means");
}

EffectSize pooledCvEffect(EffectMeasure measure, const GroupSummary& t, const GroupSummary& c,
                          const PooledCv& cv) {
  checkMeansAndSizes(measure, t, c);
  return ratioOfMeans(measure == EffectMeasure::kRomBc, t, c, cv.treatment, cv.control);
}

// Nakagawa et al. (2023): CV-bar_g^2 = sum_j n_gj CV_gj^2 / sum_j n_gj over the records that
// report both sds, each record its own study.
PooledCv pooledCv(const std::vector<GroupSummary>& t, const std::vector<GroupSummary>& c,
                  std::vector<bool>* used) {
  double weighted[2] = {0.0, 0.0};
  double total[2] = {0.0, 0.0};
  used->assign(t.size(), false);
  for (std::size_t r = 0; r < t.size(); ++r) {
    if (std::isnan(t[r].sd) || std::isnan(c[r].sd)) {
      continue;
    }
    (*used)[r] = true;
    for (int g = 0; g < 2; ++g) {
      const GroupSummary& s = g == 0 ? t[r] : c[r];
      weighted[g] += s.n * (s.sd / s.mean) * (s.sd / s.mean);
      total[g] += s.n;
    }
  }
  if (!(total[0] > 0.0)) {
    throw InvalidStatistic("sd1",
                           "no record reports both standard deviations, so there is no "
                           "CV to pool");
  }
  PooledCv cv;
  cv.treatment = weighted[0] / total[0];
  cv.control = weighted[1] / total[1];
  return cv;
}

// Fisher's z = atanh(r), variance 1/(n - 3).
EffectSize correlationEffect(double r, double n) {
  if (!(std::fabs(r) < 1.0)) {
    throw InvalidStatistic("ri", "correlation " + text(r) + " is not strictly between -1 and 1");
  }
  if (!(n > 3.0)) {
    throw InvalidStatistic(
        "ni", "sample size " + text(n) + " is 3 or less; the variance 1/(n - 3) needs more");
  }
  EffectSize e;
  e.yi = std::atanh(r);
  e.vi = 1.0 / (n - 3.0);
  return e;
}

// ln OR = ln(a d / (b c)), v = 1/a + 1/b + 1/c + 1/d; ln RR = ln((a/n1) / (c/n2)),
// v = 1/a - 1/n1 + 1/c - 1/n2. The control's term is that of c and d.
EffectSize countEffect(EffectMeasure measure, double a, double b, double c, double d) {
  const char* const kRoles[] = {"ai", "bi", "ci", "di"};
  const double cells[] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    if (!(cells[i] >= 0.0)) {
      throw InvalidStatistic(kRoles[i], "count " + text(cells[i]) + " is negative");
    }
  }
  if (a + b == 0.0) {
    throw InvalidStatistic("ai", "group 1 has no subjects (ai + bi = 0)");
  }
  if (c + d == 0.0) {
    throw InvalidStatistic("ci", "group 2 has no subjects (ci + di = 0)");
  }
  EffectSize e;
  e.cellsCorrected = a == 0.0 || b == 0.0 || c == 0.0 || d == 0.0;
  if (e.cellsCorrected) {
    a += 0.5;
    b += 0.5;
    c += 0.5;
    d += 0.5;
  }
  if (measure == EffectMeasure::kOr) {
    e.yi = std::log(a) + std::log(d) - std::log(b) - std::log(c);
    e.control = 1.0 / c + 1.0 / d;
    e.vi = 1.0 / a + 1.0 / b + e.control;
  } else {
    e.yi = std::log(a) - std::log(a + b) - std::log(c) + std::log(c + d);
    e.control = 1.0 / c - 1.0 / (c + d);
    e.vi = 1.0 / a - 1.0 / (a + b) + e.control;
  }
  return finite(e, "ai");
}

}  // namespace sylvara
