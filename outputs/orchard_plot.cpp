#include "outputs/orchard_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "outputs/format/plot_axis.h"
#include "outputs/format/svg_writer.h"
#include "stats/constants.h"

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

struct Row {
  std::string label;
  std::size_t effects = 0;
  double mean = 0.0;
  double lower = 0.0;  // 95% confidence interval
  double upper = 0.0;
  double predictionLower = 0.0;
  double predictionUpper = 0.0;
};

}  // namespace

void writeOrchardPlot(std::ostream& out, const RunResults& r) {
  std::vector<Row> rows;
  const SectionDPoints* p = r.multilevelPoints ? &*r.multilevelPoints : nullptr;
  if (p) {
    double total = 0.0;
    for (double s : p->groupFit.sigma2) {
      total += s;
    }
    for (const MultilevelCoefficient& c : p->groupFit.coefficients) {
      Row row;
      row.label = c.group.empty() ? "Overall" : "Group " + c.group;
      row.effects = c.effects;
      row.mean = c.estimate;
      row.lower = c.lower;
      row.upper = c.upper;
      const double half = kZ95 * std::sqrt(c.se * c.se + total);
      row.predictionLower = c.estimate - half;
      row.predictionUpper = c.estimate + half;
      rows.push_back(row);
    }
  }
  double lo = 0.0;
  double hi = 0.0;
  double mostPrecise = 0.0;
  if (p) {
    for (std::size_t i = 0; i < p->effects.size(); ++i) {
      lo = std::min(lo, p->effects[i]);
      hi = std::max(hi, p->effects[i]);
      mostPrecise = std::max(mostPrecise, 1.0 / std::sqrt(p->variances[i]));
    }
  }
  for (const Row& row : rows) {
    lo = std::min(lo, row.predictionLower);
    hi = std::max(hi, row.predictionUpper);
  }
  const PlotAxis axis = niceAxis(lo, hi);
  const std::size_t count = std::max<std::size_t>(rows.size(), 1);
  const double plotHeight = kRowHeight * static_cast<double>(count);
  const double width = kLeft + kPlotWidth + 30.0;
  const double height = kTop + plotHeight + kBottom;
  const auto px = [&](double v) { return axis.x(v, kLeft, kPlotWidth); };
  const auto rowCentre = [&](std::size_t g) {
    return kTop + kRowHeight * (static_cast<double>(g) + 0.5);
  };

  SvgWriter svg(out);
  svg.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.put("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" " +
          svgAttribute("width", n(width)) + " " + svgAttribute("height", n(height)) +
          " viewBox=\"0 0 " + n(width) + " " + n(height) + "\" font-family=\"sans-serif\">\n");
  svg.put("<title>" + xmlEscaped("Orchard plot: " + r.dataFile) + "</title>\n");
  svg.rect(0, 0, width, height, "fill=\"#ffffff\"");
  svg.text(14, 22, "Orchard plot: " + r.dataFile, "font-size=\"14\" font-weight=\"bold\"");
  svg.rect(kLeft, kTop, kPlotWidth, plotHeight, "fill=\"#ffffff\" stroke=\"#666666\"");
  for (std::size_t g = 1; g < rows.size(); ++g) {
    const double y = kTop + kRowHeight * static_cast<double>(g);
    svg.line(kLeft, y, kLeft + kPlotWidth, y, "stroke=\"#dddddd\"");
  }
  if (axis.lo < 0.0 && axis.hi > 0.0) {
    svg.line(px(0.0), kTop, px(0.0), kTop + plotHeight,
             "stroke=\"#333333\" stroke-dasharray=\"4 3\"");
  }
  if (p) {
    // The effects: area proportional to precision, so radius to its square root.
    svg.put(
        "<g fill=\"#2e7d32\" fill-opacity=\"0.35\" stroke=\"#1b5e20\" stroke-opacity=\"0.5\" "
        "stroke-width=\"0.5\">\n");
    for (std::size_t i = 0; i < p->effects.size(); ++i) {
      const double precision = 1.0 / std::sqrt(p->variances[i]);
      const double radius =
          std::max(kSmallestRadius, kLargestRadius * std::sqrt(precision / mostPrecise));
      const double y = rowCentre(p->group[i]) + 0.36 * kRowHeight * jitter(i);
      svg.put("<circle cx=\"" + n(px(p->effects[i])) + "\" cy=\"" + n(y) + "\" r=\"" + n(radius) +
              "\"/>\n");
    }
    svg.put("</g>\n");
  }
  for (std::size_t g = 0; g < rows.size(); ++g) {
    const Row& row = rows[g];
    const double y = rowCentre(g);
    svg.line(px(row.predictionLower), y, px(row.predictionUpper), y,
             "stroke=\"#222222\" stroke-width=\"1.5\"");
    svg.line(px(row.lower), y, px(row.upper), y, "stroke=\"#222222\" stroke-width=\"5\"");
    svg.put("<circle cx=\"" + n(px(row.mean)) + "\" cy=\"" + n(y) + "\" r=\"" + n(kMeanRadius) +
            "\" fill=\"#ffb300\" stroke=\"#222222\" stroke-width=\"1.5\"/>\n");
    svg.text(kLeft - 10, y - 2, row.label,
             "text-anchor=\"end\" font-size=\"12\" font-weight=\"bold\"");
    svg.text(kLeft - 10, y + 14, "k = " + std::to_string(row.effects),
             "text-anchor=\"end\" font-size=\"11\"");
  }
  const double bottom = kTop + plotHeight;
  for (double t : axis.ticks) {
    svg.line(px(t), bottom, px(t), bottom + 5, "stroke=\"#333333\"");
    svg.text(px(t), bottom + 18, axis.label(t), "text-anchor=\"middle\" font-size=\"11\"");
  }
  svg.text(kLeft + kPlotWidth / 2, bottom + 38, "Effect size",
           "text-anchor=\"middle\" font-size=\"12\"");
  svg.text(14, height - 10,
           "Points: effects, area by precision. Circle: mean; thick bar: 95% CI; thin bar: 95% "
           "prediction interval.",
           "font-size=\"11\" fill=\"#444444\"");
  svg.put("</svg>\n");
}

}  // namespace sylvara
