#include "outputs/funnel_plot.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "outputs/format/plot_axis.h"
#include "outputs/format/svg_writer.h"

namespace sylvara {

namespace {

constexpr double kPanelWidth = 360.0;
constexpr double kPanelHeight = 300.0;
constexpr double kLeft = 64.0;  // room for the precision axis's labels
constexpr double kTop = 56.0;
constexpr double kGap = 90.0;
constexpr double kBottom = 56.0;
constexpr double kZ = 1.959963984540054;  // the pseudo-confidence region's 95% point
constexpr double kPointRadius = 2.2;
constexpr int kRegionSteps = 120;

std::string n(double x) { return svgNumber(x); }

struct Panel {
  const char* title;
  const char* xLabel;
  std::vector<double> values;
  double centre = 0.0;
};

// One panel at x offset `left`: axes, the region c ± z/precision as a shaded polygon clipped
// to the plot, the line at c, and the points.
void drawPanel(SvgWriter& svg, const Panel& panel, const std::vector<double>& precision,
               double left, int id) {
  double lo = panel.centre;
  double hi = panel.centre;
  double top = 0.0;
  for (std::size_t i = 0; i < panel.values.size(); ++i) {
    lo = std::min(lo, panel.values[i]);
    hi = std::max(hi, panel.values[i]);
    top = std::max(top, precision[i]);
  }
  if (panel.values.empty()) {
    lo = -1.0;
    hi = 1.0;
    top = 1.0;
  }
  const PlotAxis x = niceAxis(lo, hi);
  const PlotAxis y = niceAxis(0.0, top * 1.05);
  const double bottom = kTop + kPanelHeight;
  const auto px = [&](double v) { return x.x(v, left, kPanelWidth); };
  const auto py = [&](double p) {
    return bottom - (std::min(std::max(p, y.lo), y.hi) - y.lo) / (y.hi - y.lo) * kPanelHeight;
  };
  const std::string clip = "funnel-clip-" + std::to_string(id);
  svg.put("<clipPath id=\"" + clip + "\"><rect x=\"" + n(left) + "\" y=\"" + n(kTop) +
          "\" width=\"" + n(kPanelWidth) + "\" height=\"" + n(kPanelHeight) + "\"/></clipPath>\n");
  svg.rect(left, kTop, kPanelWidth, kPanelHeight, "fill=\"#ffffff\" stroke=\"#666666\"");
  // The region from the top of the axis to its foot, sampled evenly in precision.
  const double lowest = y.lo;
  std::string points;
  for (int side = 0; side < 2; ++side) {
    for (int s = 0; s <= kRegionSteps; ++s) {
      const double t = static_cast<double>(side == 0 ? s : kRegionSteps - s) / kRegionSteps;
      const double p = std::max(y.hi - t * (y.hi - lowest), 1e-300);
      const double half = kZ / p;
      const double v = side == 0 ? panel.centre - half : panel.centre + half;
      // Clamp far outside the plot (the clip path trims it) so coordinates stay finite.
      const double clamped =
          std::min(std::max(v, x.lo - 10.0 * (x.hi - x.lo)), x.hi + 10.0 * (x.hi - x.lo));
      const double xx = left + (clamped - x.lo) / (x.hi - x.lo) * kPanelWidth;
      points += n(xx) + "," + n(py(p)) + " ";
    }
  }
  svg.put("<polygon clip-path=\"url(#" + clip +
          ")\" fill=\"#dde6f0\" stroke=\"#8899aa\" points=\"" + points + "\"/>\n");
  svg.line(px(panel.centre), kTop, px(panel.centre), bottom,
           "stroke=\"#333333\" stroke-dasharray=\"4 3\"");
  svg.put("<g fill=\"#1f4e79\" fill-opacity=\"0.55\" stroke=\"none\">\n");
  for (std::size_t i = 0; i < panel.values.size(); ++i) {
    svg.put("<circle cx=\"" + n(px(panel.values[i])) + "\" cy=\"" + n(py(precision[i])) +
            "\" r=\"" + n(kPointRadius) + "\"/>\n");
  }
  svg.put("</g>\n");
  for (double t : x.ticks) {
    svg.line(px(t), bottom, px(t), bottom + 5, "stroke=\"#333333\"");
    svg.text(px(t), bottom + 18, x.label(t), "text-anchor=\"middle\" font-size=\"11\"");
  }
  for (double t : y.ticks) {
    svg.line(left - 5, py(t), left, py(t), "stroke=\"#333333\"");
    svg.text(left - 8, py(t) + 4, y.label(t), "text-anchor=\"end\" font-size=\"11\"");
  }
  svg.text(left + kPanelWidth / 2, bottom + 38, panel.xLabel,
           "text-anchor=\"middle\" font-size=\"12\"");
  svg.text(left + kPanelWidth / 2, kTop - 10, panel.title,
           "text-anchor=\"middle\" font-size=\"13\" font-weight=\"bold\"");
  const double midY = kTop + kPanelHeight / 2;
  svg.text(left - 44, midY, "Precision (1/SE)",
           "text-anchor=\"middle\" font-size=\"12\" transform=\"rotate(-90 " + n(left - 44) + " " +
               n(midY) + ")\"");
}

}  // namespace

void writeFunnelPlot(std::ostream& out, const RunResults& r) {
  Panel raw{"Effect sizes", "Effect size", {}, 0.0};
  Panel residual{"Residuals of the multilevel model", "Residual", {}, 0.0};
  std::vector<double> precision;
  if (r.multilevelPoints) {
    const SectionDPoints& p = *r.multilevelPoints;
    double sw = 0.0;
    double swy = 0.0;
    for (std::size_t i = 0; i < p.effects.size(); ++i) {
      precision.push_back(1.0 / std::sqrt(p.variances[i]));
      sw += 1.0 / p.variances[i];
      swy += p.effects[i] / p.variances[i];
    }
    raw.values = p.effects;
    raw.centre = sw > 0.0 ? swy / sw : 0.0;
    residual.values = p.residuals;
  }
  const double width = kLeft + 2 * kPanelWidth + kGap + 24.0;
  const double height = kTop + kPanelHeight + kBottom + 24.0;
  SvgWriter svg(out);
  svg.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.put("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" " +
          svgAttribute("width", n(width)) + " " + svgAttribute("height", n(height)) +
          " viewBox=\"0 0 " + n(width) + " " + n(height) + "\" font-family=\"sans-serif\">\n");
  svg.put("<title>" + xmlEscaped("Funnel plot: " + r.dataFile) + "</title>\n");
  svg.rect(0, 0, width, height, "fill=\"#ffffff\"");
  svg.text(14, 22, "Funnel plot: " + r.dataFile, "font-size=\"14\" font-weight=\"bold\"");
  drawPanel(svg, raw, precision, kLeft, 0);
  drawPanel(svg, residual, precision, kLeft + kPanelWidth + kGap, 1);
  svg.text(14, height - 10,
           "Shaded: the pseudo-95% region, centre " + svgNumber(raw.centre) +
               " (fixed-effects mean) and 0, half-width 1.96 SE.",
           "font-size=\"11\" fill=\"#444444\"");
  svg.put("</svg>\n");
}

}  // namespace sylvara
