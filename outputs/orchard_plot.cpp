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

// The groups' rows: each coefficient with its prediction interval μ̂ ± 1.96√(SE² + Σσ²).
std::vector<Row> groupRows(const SectionDPoints& p) {
  double total = 0.0;
  for (double s : p.groupFit.sigma2) {
    total += s;
  }
  std::vector<Row> rows;
  for (const MultilevelCoefficient& c : p.groupFit.coefficients) {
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
  return rows;
}

// The plot's geometry: the axis over every effect and interval (and 0), the rows' height.
struct Layout {
  PlotAxis axis;
  double plotHeight = 0.0;
  double width = 0.0;
  double height = 0.0;
  double mostPrecise = 0.0;  // the largest 1/√vᵢ, whose point gets the largest radius

  double x(double v) const { return axis.x(v, kLeft, kPlotWidth); }
  double rowCentre(std::size_t g) const {
    return kTop + kRowHeight * (static_cast<double>(g) + 0.5);
  }
};

Layout layout(const SectionDPoints* p, const std::vector<Row>& rows) {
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
  for (const Row& row : rows) {
    lo = std::min(lo, row.predictionLower);
    hi = std::max(hi, row.predictionUpper);
  }
  l.axis = niceAxis(lo, hi);
  l.plotHeight = kRowHeight * static_cast<double>(std::max<std::size_t>(rows.size(), 1));
  l.width = kLeft + kPlotWidth + 30.0;
  l.height = kTop + l.plotHeight + kBottom;
  return l;
}

// The document's head, title, frame, row separators and the dashed line at 0.
void drawFrame(SvgWriter& svg, const Layout& l, std::size_t rows, const std::string& dataFile) {
  svg.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.put("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" " +
          svgAttribute("width", n(l.width)) + " " + svgAttribute("height", n(l.height)) +
          " viewBox=\"0 0 " + n(l.width) + " " + n(l.height) + "\" font-family=\"sans-serif\">\n");
  svg.put("<title>" + xmlEscaped("Orchard plot: " + dataFile) + "</title>\n");
  svg.rect(0, 0, l.width, l.height, "fill=\"#ffffff\"");
  svg.text(14, 22, "Orchard plot: " + dataFile, "font-size=\"14\" font-weight=\"bold\"");
  svg.rect(kLeft, kTop, kPlotWidth, l.plotHeight, "fill=\"#ffffff\" stroke=\"#666666\"");
  for (std::size_t g = 1; g < rows; ++g) {
    const double y = kTop + kRowHeight * static_cast<double>(g);
    svg.line(kLeft, y, kLeft + kPlotWidth, y, "stroke=\"#dddddd\"");
  }
  if (l.axis.lo < 0.0 && l.axis.hi > 0.0) {
    svg.line(l.x(0.0), kTop, l.x(0.0), kTop + l.plotHeight,
             "stroke=\"#333333\" stroke-dasharray=\"4 3\"");
  }
}

// The effects: area proportional to precision, so radius to its square root.
void drawEffects(SvgWriter& svg, const Layout& l, const SectionDPoints& p) {
  svg.put(
      "<g fill=\"#2e7d32\" fill-opacity=\"0.35\" stroke=\"#1b5e20\" stroke-opacity=\"0.5\" "
      "stroke-width=\"0.5\">\n");
  for (std::size_t i = 0; i < p.effects.size(); ++i) {
    const double precision = 1.0 / std::sqrt(p.variances[i]);
    const double radius =
        std::max(kSmallestRadius, kLargestRadius * std::sqrt(precision / l.mostPrecise));
    const double y = l.rowCentre(p.group[i]) + 0.36 * kRowHeight * jitter(i);
    svg.put("<circle cx=\"" + n(l.x(p.effects[i])) + "\" cy=\"" + n(y) + "\" r=\"" + n(radius) +
            "\"/>\n");
  }
  svg.put("</g>\n");
}

void drawRows(SvgWriter& svg, const Layout& l, const std::vector<Row>& rows) {
  for (std::size_t g = 0; g < rows.size(); ++g) {
    const Row& row = rows[g];
    const double y = l.rowCentre(g);
    svg.line(l.x(row.predictionLower), y, l.x(row.predictionUpper), y,
             "stroke=\"#222222\" stroke-width=\"1.5\"");
    svg.line(l.x(row.lower), y, l.x(row.upper), y, "stroke=\"#222222\" stroke-width=\"5\"");
    svg.put("<circle cx=\"" + n(l.x(row.mean)) + "\" cy=\"" + n(y) + "\" r=\"" + n(kMeanRadius) +
            "\" fill=\"#ffb300\" stroke=\"#222222\" stroke-width=\"1.5\"/>\n");
    svg.text(kLeft - 10, y - 2, row.label,
             "text-anchor=\"end\" font-size=\"12\" font-weight=\"bold\"");
    svg.text(kLeft - 10, y + 14, "k = " + std::to_string(row.effects),
             "text-anchor=\"end\" font-size=\"11\"");
  }
}

// The axis's ticks and labels, its title and the legend.
void drawAxis(SvgWriter& svg, const Layout& l) {
  const double bottom = kTop + l.plotHeight;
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

}  // namespace

void writeOrchardPlot(std::ostream& out, const RunResults& r) {
  const SectionDPoints* p = r.multilevelPoints ? &*r.multilevelPoints : nullptr;
  const std::vector<Row> rows = p ? groupRows(*p) : std::vector<Row>();
  const Layout l = layout(p, rows);
  SvgWriter svg(out);
  drawFrame(svg, l, rows.size(), r.dataFile);
  if (p) {
    drawEffects(svg, l, *p);
  }
  drawRows(svg, l, rows);
  drawAxis(svg, l);
  svg.put("</svg>\n");
}

}  // namespace sylvara
