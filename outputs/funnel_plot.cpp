#include "outputs/funnel_plot.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "outputs/format/number_text.h"
#include "outputs/format/plot_axis.h"
#include "outputs/format/svg_writer.h"
#include "outputs/plot_title.h"

namespace sylvara {

namespace {

constexpr double kPanelWidth = 360.0;
constexpr double kPanelHeight = 300.0;
constexpr double kLeft = 64.0;  // room for the standard-error axis's labels
constexpr double kTop = 56.0;
constexpr double kGap = 90.0;
constexpr double kBottom = 56.0;
constexpr double kCaptionLine = 16.0;
constexpr double kZ = 1.959963984540054;  // the pseudo-confidence region's 95% point
constexpr double kPointRadius = 2.2;
constexpr double kPad = 0.04;  // of an axis's span, so that no point sits on the frame
constexpr int kCentreDecimals = 3;

std::string n(double x) { return svgNumber(x); }

struct Panel {
  const char* title;
  const char* xLabel;
  std::vector<double> values;
  double centre = 0.0;
};

// [lo, hi] widened by kPad of its span on either side.
PlotAxis paddedAxis(double lo, double hi) {
  const double pad = kPad * (hi - lo);
  return niceAxis(lo - pad, hi + pad);
}

// One panel at x offset `left`: each effect at its value against its standard error √vᵢ, 0 at
// the top (the most precise effects), with the region c ± 1.96·SE shaded, a triangle clipped
// to the plot, and the line at c. The x axis reaches every point and the region's corners at
// the largest SE, so the funnel shows whatever the spread of precisions:
//   SE 0 ─┬──────▲──────┐
//         │     ╱┆╲     │
//   SE 1 ─┴───╱──┆──╲───┘
void drawPanel(SvgWriter& svg, const Panel& panel, const std::vector<double>& se, double left,
               int id) {
  double most = 0.0;
  for (double s : se) {
    most = std::max(most, s);
  }
  if (panel.values.empty()) {
    most = 1.0;
  }
  double lo = panel.centre - kZ * most;
  double hi = panel.centre + kZ * most;
  for (double v : panel.values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const PlotAxis x = paddedAxis(lo, hi);
  const PlotAxis y = niceAxis(0.0, most * (1.0 + kPad));
  const double bottom = kTop + kPanelHeight;
  const auto px = [&](double v) { return x.x(v, left, kPanelWidth); };
  const auto py = [&](double s) { return y.x(s, kTop, kPanelHeight); };
  const std::string clip = "funnel-clip-" + std::to_string(id);
  svg.put("<clipPath id=\"" + clip + "\"><rect x=\"" + n(left) + "\" y=\"" + n(kTop) +
          "\" width=\"" + n(kPanelWidth) + "\" height=\"" + n(kPanelHeight) + "\"/></clipPath>\n");
  svg.rect(left, kTop, kPanelWidth, kPanelHeight, "fill=\"#ffffff\" stroke=\"#666666\"");
  // The region is a triangle in these coordinates; its foot, at the axis's end, is computed
  // unclamped so that the clip path, not the axis, trims it.
  const double spread = kZ * y.hi / (x.hi - x.lo) * kPanelWidth;
  const double apex = px(panel.centre);
  svg.put("<polygon clip-path=\"url(#" + clip +
          ")\" fill=\"#dde6f0\" stroke=\"#8899aa\" points=\"" + n(apex) + "," + n(kTop) + " " +
          n(apex - spread) + "," + n(bottom) + " " + n(apex + spread) + "," + n(bottom) + "\"/>\n");
  svg.line(apex, kTop, apex, bottom, "stroke=\"#333333\" stroke-dasharray=\"4 3\"");
  svg.put("<g fill=\"#1f4e79\" fill-opacity=\"0.55\" stroke=\"none\">\n");
  for (std::size_t i = 0; i < panel.values.size(); ++i) {
    svg.put("<circle cx=\"" + n(px(panel.values[i])) + "\" cy=\"" + n(py(se[i])) + "\" r=\"" +
            n(kPointRadius) + "\"/>\n");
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
  svg.text(left - 44, midY, "Standard error \u221av\u1d62",
           "text-anchor=\"middle\" font-size=\"12\" transform=\"rotate(-90 " + n(left - 44) + " " +
               n(midY) + ")\"");
}

// The effect-size panel's centre: section D's overall mean, or with several groups the
// inverse-variance-weighted mean of its group means (there is no single fitted mean then), and
// the caption's words for it.
std::pair<double, std::string> fittedCentre(const SectionDPoints& p, bool moderated) {
  const std::vector<MultilevelCoefficient>& means = p.groupFit.coefficients;
  const char* without = moderated ? " without moderators" : "";
  if (means.size() == 1) {
    return {means[0].estimate, std::string("section D's overall mean") + without};
  }
  double sw = 0.0;
  double swy = 0.0;
  for (const MultilevelCoefficient& c : means) {
    if (c.se > 0.0) {
      sw += 1.0 / (c.se * c.se);
      swy += c.estimate / (c.se * c.se);
    }
  }
  return {sw > 0.0 ? swy / sw : 0.0,
          std::string("the 1/SE\u00b2-weighted mean of section D's group means") + without};
}

}  // namespace

void writeFunnelPlot(std::ostream& out, const RunResults& r) {
  Panel raw{"Effect sizes", "Effect size y\u1d62", {}, 0.0};
  Panel residual{"Residuals of the multilevel model",
                 "Residual y\u1d62 \u2212 x\u1d62\u2032\u03b2\u0302",
                 {},
                 0.0};
  std::vector<double> se;
  std::string centreText = "no section D";
  const bool moderated = r.multilevel && r.multilevel->moderated;
  if (r.multilevelPoints) {
    const SectionDPoints& p = *r.multilevelPoints;
    for (double v : p.variances) {
      se.push_back(std::sqrt(v));
    }
    raw.values = p.effects;
    std::tie(raw.centre, centreText) = fittedCentre(p, moderated);
    centreText = roundedText(raw.centre, kCentreDecimals) + ", " + centreText;
    residual.values = p.residuals;
  }
  const double width = kLeft + 2 * kPanelWidth + kGap + 24.0;
  const double height = kTop + kPanelHeight + kBottom + 24.0 + kCaptionLine;
  const std::string title = plotTitle(r, "Funnel plot");
  SvgWriter svg(out);
  svg.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.put("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" " +
          svgAttribute("width", n(width)) + " " + svgAttribute("height", n(height)) +
          " viewBox=\"0 0 " + n(width) + " " + n(height) + "\" font-family=\"sans-serif\">\n");
  svg.put("<title>" + xmlEscaped(title) + "</title>\n");
  svg.rect(0, 0, width, height, "fill=\"#ffffff\"");
  svg.text(14, 22, title, "font-size=\"14\" font-weight=\"bold\"");
  drawPanel(svg, raw, se, kLeft, 0);
  drawPanel(svg, residual, se, kLeft + kPanelWidth + kGap, 1);
  const std::string caption = "font-size=\"11\" fill=\"#444444\"";
  svg.text(14, height - 10 - kCaptionLine,
           "Shaded: the pseudo-95% region, centre \u00b1 1.96 SE. Centre of the effect sizes: " +
               centreText + ".",
           caption);
  svg.text(14, height - 10,
           std::string("Centre of the residuals: 0, each effect less its fitted value (") +
               (moderated ? "the moderators' model" : "its group's mean") + ").",
           caption);
  svg.put("</svg>\n");
}

}  // namespace sylvara
