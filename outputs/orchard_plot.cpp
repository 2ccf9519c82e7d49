#include "outputs/orchard_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "outputs/format/number_text.h"
#include "outputs/format/plot_axis.h"
#include "outputs/format/svg_writer.h"
#include "outputs/plot_title.h"
#include "stats/constants.h"
#include "stats/student_t.h"

namespace sylvara {

namespace {

constexpr double kLeft = 170.0;  // room for the groups' labels
constexpr double kPlotWidth = 520.0;
constexpr double kTop = 50.0;
constexpr double kRowHeight = 90.0;
constexpr double kBottom = 70.0;
constexpr double kLargestRadius = 7.0;   // of the most precise effect
constexpr double kSmallestRadius = 0.8;  // no point vanishes
constexpr double kMeanRadius = 6.0;

std::string n(double x) { return svgNumber(x); }

// A reproducible jitter in [−1, 1] for effect i (a 64-bit mix of its index).
double jitter(std::size_t i) {
  std::uint64_t z = static_cast<std::uint64_t>(i) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

constexpr double kSubtitleLine = 16.0;

double sum(const std::vector<double>& values) {
  double total = 0.0;
  for (double v : values) {
    total += v;
  }
  return total;
}

// A row's intervals from its mean and SE: μ̂ ± q·SE and μ̂ ± q·√(SE² + Σσ²), q the normal's
// 97.5% quantile, or t's on the robust degrees of freedom.
void setIntervals(OrchardRow& row, double totalSigma2, double quantile = kNormal975) {
  row.lower = row.mean - quantile * row.se;
  row.upper = row.mean + quantile * row.se;
  const double half = quantile * std::sqrt(row.se * row.se + totalSigma2);
  row.predictionLower = row.mean - half;
  row.predictionUpper = row.mean + half;
}

// Each row's effects and distinct studies.
void countEffects(OrchardModel& m, const std::vector<std::size_t>& study) {
  std::vector<std::unordered_set<std::size_t>> studies(m.rows.size());
  for (std::size_t i = 0; i < m.rowOfEffect.size(); ++i) {
    ++m.rows[m.rowOfEffect[i]].effects;
    if (i < study.size() && study[i] != kNoStudy) {
      studies[m.rowOfEffect[i]].insert(study[i]);
    }
  }
  for (std::size_t g = 0; g < m.rows.size(); ++g) {
    m.rows[g].studies = studies[g].size();
  }
}

// The rows of a fit without moderators: its overall mean or group means.
OrchardModel meansModel(const SectionDPoints& p) {
  OrchardModel m;
  const double total = sum(p.groupFit.sigma2);
  for (const MultilevelCoefficient& c : p.groupFit.coefficients) {
    OrchardRow row;
    row.label = c.group.empty() ? "Overall" : "Group " + c.group;
    row.mean = c.estimate;
    row.se = c.robust ? c.robust->se : c.se;
    setIntervals(row, total, c.robust ? studentTQuantile(0.975, c.robust->df) : kNormal975);
    m.rows.push_back(row);
  }
  m.rowOfEffect = p.group;
  countEffects(m, p.study);
  return m;
}

std::string termList(const ModeratorDesign& design) {
  std::string list;
  for (const ModeratorTerm& term : design.terms) {
    list += (list.empty() ? "" : ", ") + term.name;
  }
  return list;
}

// The mean of design column j over the effects.
double columnMean(const ModeratorDesign& design, std::size_t j) {
  double total = 0.0;
  for (std::size_t i = 0; i < design.rows; ++i) {
    total += design.x[j * design.rows + i];
  }
  return total / static_cast<double>(design.rows);
}

// The design row x₀ shared by every level of `drawn`: the intercept, the other continuous
// moderators at their means, the other categorical ones at their reference level (all zeros);
// and the subtitle's words for how the others are held.
std::pair<std::vector<double>, std::string> heldRow(const SectionDPoints& p,
                                                    const ModeratorTerm& drawn) {
  const ModeratorDesign& design = *p.design;
  std::vector<double> x0(design.columns(), 0.0);
  x0[0] = 1.0;
  std::string held;
  for (std::size_t t = 0; t < design.terms.size(); ++t) {
    const ModeratorTerm& term = design.terms[t];
    if (term.first == drawn.first) {
      continue;
    }
    held += held.empty() ? "Held: " : "; ";
    if (term.categorical) {
      held += term.name + " at its reference level \"" + p.referenceLevels[t] + "\"";
    } else {
      x0[term.first] = columnMean(design, term.first);
      held += term.name + " at its mean " + generalText(x0[term.first], 6);
    }
  }
  return {x0, held.empty() ? held : held + "."};
}

// The rows of one categorical moderator's levels as the moderated fit `fit` predicts them.
OrchardModel levelsModel(const SectionDPoints& p, const MultilevelResult& fit,
                         std::size_t drawnTerm) {
  const ModeratorDesign& design = *p.design;
  const ModeratorTerm& drawn = design.terms[drawnTerm];
  const std::size_t columns = design.columns();
  OrchardModel m;
  m.subtitle.push_back(design.terms.size() == 1
                           ? "Model: section D with the moderator " + drawn.name +
                                 ": a row per level, the fit's prediction for it."
                           : "Model: section D with the moderators " + termList(design) +
                                 ": a row per level of " + drawn.name +
                                 ", the fit's prediction for it.");
  auto [x0, held] = heldRow(p, drawn);
  if (!held.empty()) {
    m.subtitle.push_back(held);
  }
  const double total = sum(fit.sigma2);
  for (std::size_t level = 0; level <= drawn.count; ++level) {
    std::vector<double> x = x0;
    std::string label = p.referenceLevels[drawnTerm];
    if (level > 0) {
      x[drawn.first + level - 1] = 1.0;
      const std::string& name = design.names[drawn.first + level - 1];
      label = name.substr(std::min(name.size(), drawn.name.size() + 1));  // "column=level"
    }
    OrchardRow row;
    row.label = drawn.name == "group" ? "Group " + label : label;
    double variance = 0.0;
    for (std::size_t a = 0; a < columns; ++a) {
      row.mean += x[a] * fit.coefficients[a].estimate;
      for (std::size_t b = 0; b < columns; ++b) {
        variance += x[a] * fit.betaCovariance[a * columns + b] * x[b];
      }
    }
    row.se = std::sqrt(std::max(variance, 0.0));
    double quantile = kNormal975;
    if (fit.robust && fit.robust->estimator) {
      const RobustCoefficient robust = robustPrediction(*fit.robust, x, row.mean);
      row.se = robust.se;
      quantile = studentTQuantile(0.975, robust.df);
    }
    setIntervals(row, total, quantile);
    m.rows.push_back(row);
  }
  for (std::size_t i = 0; i < design.rows; ++i) {
    std::size_t level = 0;
    for (std::size_t j = 0; j < drawn.count; ++j) {
      if (design.x[(drawn.first + j) * design.rows + i] != 0.0) {
        level = j + 1;
      }
    }
    m.rowOfEffect.push_back(level);
  }
  countEffects(m, p.study);
  return m;
}

// The plot's geometry: the axis over every effect and interval (and 0), the rows' height.
struct Layout {
  PlotAxis axis;
  double top = 0.0;  // of the frame, below the title and subtitle
  double plotHeight = 0.0;
  double width = 0.0;
  double height = 0.0;
  double mostPrecise = 0.0;  // the largest 1/√vᵢ, whose point gets the largest radius

  double x(double v) const { return axis.x(v, kLeft, kPlotWidth); }
  double rowCentre(std::size_t g) const {
    return top + kRowHeight * (static_cast<double>(g) + 0.5);
  }
};

Layout layout(const SectionDPoints* p, const OrchardModel& m) {
  double lo = 0.0;
  double hi = 0.0;
  Layout l;
  if (p) {
    for (std::size_t i = 0; i < p->effects.size(); ++i) {
      lo = std::min(lo, p->effects[i]);
      hi = std::max(hi, p->effects[i]);
      l.mostPrecise = std::max(l.mostPrecise, 1.0 / std::sqrt(p->variances[i]));
    }
  }
  for (const OrchardRow& row : m.rows) {
    lo = std::min({lo, row.predictionLower, row.lower});
    hi = std::max({hi, row.predictionUpper, row.upper});
  }
  l.axis = niceAxis(lo, hi);
  l.top = kTop + kSubtitleLine * static_cast<double>(m.subtitle.size());
  l.plotHeight = kRowHeight * static_cast<double>(std::max<std::size_t>(m.rows.size(), 1));
  l.width = kLeft + kPlotWidth + 30.0;
  l.height = l.top + l.plotHeight + kBottom;
  return l;
}

// The document's head, title and subtitle, frame, row separators and the dashed line at 0.
void drawFrame(SvgWriter& svg, const Layout& l, const OrchardModel& m, const std::string& title) {
  svg.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.put("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" " +
          svgAttribute("width", n(l.width)) + " " + svgAttribute("height", n(l.height)) +
          " viewBox=\"0 0 " + n(l.width) + " " + n(l.height) + "\" font-family=\"sans-serif\">\n");
  svg.put("<title>" + xmlEscaped(title) + "</title>\n");
  svg.rect(0, 0, l.width, l.height, "fill=\"#ffffff\"");
  svg.text(14, 22, title, "font-size=\"14\" font-weight=\"bold\"");
  for (std::size_t line = 0; line < m.subtitle.size(); ++line) {
    svg.text(14, 42 + kSubtitleLine * static_cast<double>(line), m.subtitle[line],
             "font-size=\"11\" fill=\"#222222\"");
  }
  svg.rect(kLeft, l.top, kPlotWidth, l.plotHeight, "fill=\"#ffffff\" stroke=\"#666666\"");
  for (std::size_t g = 1; g < m.rows.size(); ++g) {
    const double y = l.top + kRowHeight * static_cast<double>(g);
    svg.line(kLeft, y, kLeft + kPlotWidth, y, "stroke=\"#dddddd\"");
  }
  if (l.axis.lo < 0.0 && l.axis.hi > 0.0) {
    svg.line(l.x(0.0), l.top, l.x(0.0), l.top + l.plotHeight,
             "stroke=\"#333333\" stroke-dasharray=\"4 3\"");
  }
}

// The effects: area proportional to precision, so radius to its square root.
void drawEffects(SvgWriter& svg, const Layout& l, const SectionDPoints& p,
                 const std::vector<std::size_t>& rowOfEffect) {
  svg.put(
      "<g fill=\"#2e7d32\" fill-opacity=\"0.35\" stroke=\"#1b5e20\" stroke-opacity=\"0.5\" "
      "stroke-width=\"0.5\">\n");
  for (std::size_t i = 0; i < p.effects.size(); ++i) {
    const double precision = 1.0 / std::sqrt(p.variances[i]);
    const double radius =
        std::max(kSmallestRadius, kLargestRadius * std::sqrt(precision / l.mostPrecise));
    const double y = l.rowCentre(rowOfEffect[i]) + 0.36 * kRowHeight * jitter(i);
    svg.put("<circle cx=\"" + n(l.x(p.effects[i])) + "\" cy=\"" + n(y) + "\" r=\"" + n(radius) +
            "\"/>\n");
  }
  svg.put("</g>\n");
}

void drawRows(SvgWriter& svg, const Layout& l, const std::vector<OrchardRow>& rows) {
  for (std::size_t g = 0; g < rows.size(); ++g) {
    const OrchardRow& row = rows[g];
    const double y = l.rowCentre(g);
    svg.line(l.x(row.predictionLower), y, l.x(row.predictionUpper), y,
             "stroke=\"#222222\" stroke-width=\"1.5\"");
    svg.line(l.x(row.lower), y, l.x(row.upper), y, "stroke=\"#222222\" stroke-width=\"5\"");
    svg.put("<circle cx=\"" + n(l.x(row.mean)) + "\" cy=\"" + n(y) + "\" r=\"" + n(kMeanRadius) +
            "\" fill=\"#ffb300\" stroke=\"#222222\" stroke-width=\"1.5\"/>\n");
    svg.text(kLeft - 10, y - 2, row.label,
             "text-anchor=\"end\" font-size=\"12\" font-weight=\"bold\"");
    std::string count = "k = " + std::to_string(row.effects);
    if (row.studies > 0) {
      count += ", " + std::to_string(row.studies) + (row.studies == 1 ? " study" : " studies");
    }
    svg.text(kLeft - 10, y + 14, count, "text-anchor=\"end\" font-size=\"11\"");
    if (row.observationVariance) {
      svg.text(kLeft - 10, y + 28, "obs. variance " + generalText(*row.observationVariance, 3),
               "text-anchor=\"end\" font-size=\"11\"");
    }
  }
}

// The axis's ticks and labels, its title and the legend.
void drawAxis(SvgWriter& svg, const Layout& l) {
  const double bottom = l.top + l.plotHeight;
  for (double t : l.axis.ticks) {
    svg.line(l.x(t), bottom, l.x(t), bottom + 5, "stroke=\"#333333\"");
    svg.text(l.x(t), bottom + 18, l.axis.label(t), "text-anchor=\"middle\" font-size=\"11\"");
  }
  svg.text(kLeft + kPlotWidth / 2, bottom + 38, "Effect size",
           "text-anchor=\"middle\" font-size=\"12\"");
  svg.text(14, l.height - 10,
           "Points: effects, area by precision. Circle: mean; thick bar: 95% CI; thin bar: 95% "
           "prediction interval.",
           "font-size=\"11\" fill=\"#444444\"");
}

// With a location-scale fit, each row's prediction interval over its own observation variance:
// the other levels' σ² and the mean σ̂²ᵢ of the row's effects.
void heteroscedasticRows(const MultilevelResult& fit, OrchardModel& m) {
  if (!fit.scale || fit.scale->sigma2.size() != m.rowOfEffect.size()) {
    return;
  }
  double others = 0.0;
  for (std::size_t l = 0; l < fit.sigma2.size(); ++l) {
    others += l == kObservationLevel ? 0.0 : fit.sigma2[l];
  }
  std::vector<double> total(m.rows.size(), 0.0);
  std::vector<std::size_t> count(m.rows.size(), 0);
  for (std::size_t i = 0; i < m.rowOfEffect.size(); ++i) {
    total[m.rowOfEffect[i]] += fit.scale->sigma2[i];
    ++count[m.rowOfEffect[i]];
  }
  for (std::size_t g = 0; g < m.rows.size(); ++g) {
    OrchardRow& row = m.rows[g];
    if (count[g] == 0) {
      continue;
    }
    row.observationVariance = total[g] / static_cast<double>(count[g]);
    setIntervals(row, others + *row.observationVariance);
  }
  m.subtitle.push_back(
      "Location-scale fit: each row's prediction interval over its own observation variance, "
      "the mean exp(z'gamma) of its effects.");
}

}  // namespace

// The subtitle's line on cluster-robust intervals, when the fit drawn has them.
void robustLine(const MultilevelResult& fit, OrchardModel& m) {
  if (fit.robust) {
    m.subtitle.push_back(std::string("Intervals cluster-robust (") +
                         (fit.robust->type == RobustType::kCR2 ? "CR2" : "CR1") + ", " +
                         std::to_string(fit.robust->clusters) + " clusters of column " +
                         fit.robust->clusterColumn + "), t on their df.");
  }
}

OrchardModel orchardModel(const RunResults& r) {
  if (!r.multilevelPoints) {
    return {};
  }
  const SectionDPoints& p = *r.multilevelPoints;
  if (!p.design) {
    OrchardModel m = meansModel(p);
    m.subtitle.push_back(std::string("Model: section D without moderators, its ") +
                         (m.rows.size() == 1 ? "overall mean." : "group means."));
    robustLine(p.groupFit, m);
    heteroscedasticRows(p.groupFit, m);
    return m;
  }
  const ModeratorDesign& design = *p.design;
  const std::size_t columns = design.columns();
  const bool fitted = r.multilevel && r.multilevel->coefficients.size() == columns &&
                      r.multilevel->betaCovariance.size() == columns * columns &&
                      p.referenceLevels.size() == design.terms.size();
  for (std::size_t t = 0; fitted && t < design.terms.size(); ++t) {
    if (design.terms[t].categorical) {
      OrchardModel m = levelsModel(p, *r.multilevel, t);
      robustLine(*r.multilevel, m);
      heteroscedasticRows(*r.multilevel, m);
      return m;
    }
  }
  OrchardModel m = meansModel(p);
  m.subtitle.push_back(std::string("Model: section D refitted without its moderators (") +
                       termList(design) + "), its " +
                       (m.rows.size() == 1 ? "overall mean" : "group means") +
                       ": a continuous moderator has no levels to draw.");
  heteroscedasticRows(p.groupFit, m);
  return m;
}

void writeOrchardPlot(std::ostream& out, const RunResults& r) {
  const SectionDPoints* p = r.multilevelPoints ? &*r.multilevelPoints : nullptr;
  const OrchardModel m = orchardModel(r);
  const Layout l = layout(p, m);
  SvgWriter svg(out);
  drawFrame(svg, l, m, plotTitle(r, "Orchard plot"));
  if (p) {
    drawEffects(svg, l, *p, m.rowOfEffect);
  }
  drawRows(svg, l, m.rows);
  drawAxis(svg, l);
  svg.put("</svg>\n");
}

}  // namespace sylvara
