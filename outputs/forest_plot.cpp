#include "outputs/forest_plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "outputs/format/number_text.h"
#include "outputs/format/plot_axis.h"
#include "outputs/format/svg_writer.h"
#include "outputs/format/utf8_text.h"
#include "outputs/plot_title.h"
#include "outputs/sample_plot.h"
#include "outputs/section_d_plot.h"

namespace sylvara {

namespace {

// Geometry in SVG user units (pixels). Text widths are estimated, since a self-contained file
// cannot measure its fonts: an average sans-serif glyph is taken as 0.6 em, bold as 0.65 em.
constexpr double kGlyph = 0.6;
constexpr double kBoldGlyph = 0.65;
constexpr double kBaseline = 0.35;  // a label's baseline below its row's centre, in em

// Columns, left to right: names, the plot, the estimates.
constexpr double kMargin = 14.0;
constexpr double kColumnGap = 14.0;
constexpr double kPlotWidth = 460.0;
constexpr double kMaxNameWidth = 240.0;
constexpr double kMinValueWidth = 120.0;
constexpr double kLegendRoom = 260.0;  // right of the plot, for the legend's second column
constexpr double kBandOverhang = 4.0;  // a group's band reaches this far into the margins

// Rows, top to bottom: title, subtitle, column headings, group blocks, axis, legend.
constexpr double kTitleFont = 14.0;
constexpr double kTitleBaseline = 22.0;
constexpr double kSubtitleBaseline = 40.0;
constexpr double kHeadingBaseline = 64.0;
constexpr double kRowsTop = 76.0;
constexpr double kHeaderRow = 18.0;
constexpr double kHeaderBaseline = 0.7;  // of the header row
constexpr double kPooledRow = 16.0;
constexpr double kGroupGap = 6.0;
constexpr double kStudyArea = 800.0;  // total height the study rows aim for
constexpr double kMaxStudyRow = 16.0;
constexpr double kMaxNameFont = 11.0;
constexpr double kMinNameFont = 8.0;
constexpr double kLineSpacing = 1.25;  // baseline distance of two readable labels, in em
constexpr double kNameFontPerRow = 1.0 / kLineSpacing;
// The floor: every row holds its name in the smallest readable font; more studies grow the
// figure instead.
constexpr double kMinStudyRow = kMinNameFont * kLineSpacing;
constexpr double kAxisGap = 6.0;  // last row to the axis line
constexpr double kTickLength = 5.0;
constexpr double kTickLabelBaseline = 17.0;  // below the axis line
constexpr double kTickLabelGap = 4.0;        // least room between two tick labels
constexpr double kAxisTitleBaseline = 34.0;  // below the axis line
constexpr double kLegendTop = 50.0;          // below the axis line
constexpr double kLegendRow = 18.0;
constexpr std::size_t kLegendRows = 3;

// Fonts.
constexpr double kLabelFont = 11.0;
constexpr double kTickFont = 10.0;

// Marks.
constexpr double kMaxMarker = 12.0;
constexpr double kMinMarker = 2.0;  // light studies stay visible in thin rows
constexpr double kMarkerPerRow = 0.9;
constexpr double kStudyArrowPerRow = 0.4;
constexpr double kMinStudyArrow = 1.5;
constexpr double kPooledArrow = 3.0;
constexpr double kArrowLength = 1.6;        // per unit of an arrowhead's half height
constexpr double kDiamondHeight = 0.36;     // half height, of the pooled row
constexpr double kMinDiamondHalf = 1.5;     // half width of a diamond with a zero-width interval
constexpr double kPointRadius = 3.5;        // a pooled estimate without an interval
constexpr double kLegendSample = 28.0;      // width of a legend's sample
constexpr double kLegendTextGap = 8.0;      // from the sample to its text
constexpr double kLegendBaseline = 4.0;     // below the sample's centre
constexpr double kLegendSquare = 10.0;      // side of the sample study marker
constexpr double kLegendDiamondHalf = 5.5;  // half height of a sample diamond

// Figures.
constexpr double kLimit = 1e300;  // keeps spans of absurd data finite
constexpr double kZ95 = 1.96;     // the normal quantile of the 95% intervals
constexpr int kFigureDigits = 3;  // significant digits of the axis's largest figure
constexpr int kMaxFigureDecimals = 6;
constexpr int kVarianceExtraDecimals = 2;
constexpr double kGeneralFiguresFrom = 1e9;  // figures this large are written as 1.23457e+09
constexpr int kGeneralDigits = 6;
constexpr std::size_t kHeadingExtraChars = 24;  // "Group " and " (n = 1234 species)"

// Attribute values.
constexpr const char* kFontSize = "11";  // the document's, kLabelFont
constexpr const char* kTitleFontSize = "14";
constexpr const char* kHairline = "1";   // stroke width of whiskers, grid and axis
constexpr const char* kOutline = "1.5";  // of the diamonds

// Colours.
constexpr const char* kInk = "#1a1a1a";
constexpr const char* kStudyInk = "#4d4d4d";
constexpr const char* kPhyloInk = "#d55e00";
constexpr const char* kMultilevelInk = "#0072b2";
constexpr const char* kQuietInk = "#555555";  // subtitle, estimates, the zero line
constexpr const char* kPaper = "#ffffff";
constexpr const char* kBand = "#f3f3f3";
constexpr const char* kGrid = "#e0e0e0";

// The pooled series: fixed and random effects of section A (traditional) and B, and section D's
// means when it ran; in a run over several trees, sections B and D pooled over the trees
// (section E). Sections A and B have a study per species, section D one per effect.
struct Series {
  const char* label;  // row label in the name column
  const char* legend;
  const char* pooledLegend;  // in a run over several trees
  const char* fill;
  const char* stroke;
};
constexpr std::array<Series, 5> kSeries = {{
    {"Fixed, traditional", "Fixed effects, traditional (section A)",
     "Fixed effects, traditional (section A)", kInk, kInk},
    {"Random, traditional", "Random effects, traditional (section A)",
     "Random effects, traditional (section A)", kPaper, kInk},
    {"Fixed, phylogenetic", "Fixed effects, phylogenetic (section B)",
     "Fixed effects, phylogenetic, pooled over trees (section E)", kPhyloInk, kPhyloInk},
    {"Random, phylogenetic", "Random effects, phylogenetic (section B)",
     "Random effects, phylogenetic, pooled over trees (section E)", kPaper, kPhyloInk},
    {"Multilevel", "Multilevel, phylogenetic (section D); line: 95% prediction interval",
     "Multilevel, phylogenetic, pooled over trees (section E)", kMultilevelInk, kMultilevelInk},
}};

constexpr std::size_t kMultilevel = kSeries.size() - 1;

// A count with its thousands apart: "1 828".
std::string countText(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, " ");
  }
  return digits;
}

// The label of series `k`'s row: section D's says how many effects it fits.
std::string rowLabel(std::size_t k, const PooledRow& row) {
  if (k != kMultilevel) {
    return kSeries[k].label;
  }
  return std::string(kSeries[k].label) +
         ", k = " + countText(static_cast<std::size_t>(std::max(row.count, 0))) + " effects";
}

// A figure shown as text, "NA" when it is not a number.
std::string figure(double x, int decimals) {
  if (!std::isfinite(x)) {
    return "NA";
  }
  if (std::fabs(x) >= kGeneralFiguresFrom) {
    return generalText(x, kGeneralDigits);
  }
  return roundedText(x, decimals);
}

std::string interval(double mean, double lower, double upper, int decimals) {
  return figure(mean, decimals) + " [" + figure(lower, decimals) + ", " + figure(upper, decimals) +
         "]";
}

// A pooled estimate whose interval is no span to draw: a bound infinite or not a number (in a
// run over trees, also a Barnard–Rubin df below 1, which pooledForPlot turns into that).
bool intervalUndefined(const PooledRow& row) {
  return std::isfinite(row.estimate.mean) &&
         !(std::isfinite(row.lower()) && std::isfinite(row.upper()));
}

std::string pooledText(const PooledRow& row, int decimals) {
  if (intervalUndefined(row)) {
    return figure(row.estimate.mean, decimals) + " [undefined]";
  }
  return interval(row.estimate.mean, row.lower(), row.upper(), decimals);
}

double clampFinite(double x) { return std::clamp(x, -kLimit, kLimit); }

double textWidth(std::size_t chars, double font, bool bold = false) {
  return static_cast<double>(chars) * font * (bold ? kBoldGlyph : kGlyph);
}

// `text` cut to at most `width` with an ellipsis, counted in characters, not bytes.
std::string fitText(std::string_view text, double width, double font) {
  const std::u32string cps = decodeText(text);
  const auto room = static_cast<std::size_t>(std::max(1.0, std::floor(width / (font * kGlyph))));
  if (cps.size() <= room) {
    return std::string(text);
  }
  std::string cut;
  for (std::size_t i = 0; i + 1 < room; ++i) {
    appendUtf8(cut, cps[i]);
  }
  appendUtf8(cut, U'\u2026');
  return cut;
}

struct Study {
  std::size_t index;
  double lower;
  double upper;
  bool finite;  // effect size a number
};

struct Group {
  std::string label;
  std::vector<Study> studies;
};

// Groups in order of first appearance, each with its studies in tip order.
std::vector<Group> groupStudies(const std::vector<StudyRow>& studies) {
  std::vector<Group> groups;
  std::map<std::string, std::size_t> groupIndex;
  for (std::size_t i = 0; i < studies.size(); ++i) {
    const StudyRow& s = studies[i];
    auto [it, added] = groupIndex.emplace(s.group, groups.size());
    if (added) {
      groups.push_back({s.group, {}});
    }
    const bool finite = std::isfinite(s.effectSize);
    const double half = s.variance >= 0.0 ? kZ95 * std::sqrt(s.variance) : 0.0;
    groups[it->second].studies.push_back({i, s.effectSize - half, s.effectSize + half, finite});
  }
  return groups;
}

// The pooled rows of one series, found by group label.
struct PooledSeries {
  const PooledRow* all;
  std::map<std::string, const PooledRow*> groups;

  // Every row of the series: all studies first (where there is one), then the groups.
  std::vector<const PooledRow*> rows() const {
    std::vector<const PooledRow*> list;
    if (all != nullptr) {
      list.push_back(all);
    }
    for (const auto& entry : groups) {
      list.push_back(entry.second);
    }
    return list;
  }
};

PooledSeries seriesOf(const PooledRow& all, const std::vector<PooledRow>& groups) {
  PooledSeries s{&all, {}};
  for (const PooledRow& row : groups) {
    s.groups.emplace(row.label, &row);
  }
  return s;
}

using AllSeries = std::array<PooledSeries, kSeries.size()>;
using PooledRows = std::array<const PooledRow*, kSeries.size()>;

// Section D's series is empty when it did not run, and has no overall mean with groups.
AllSeries pooledSeries(const RunResults& r, const SectionDPlot& multilevel) {
  PooledSeries d{multilevel.all ? &*multilevel.all : nullptr, {}};
  for (const PooledRow& row : multilevel.groups) {
    d.groups.emplace(row.label, &row);
  }
  return {seriesOf(r.traditional.fixedAll, r.traditional.fixedGroups),
          seriesOf(r.traditional.randomAll, r.traditional.randomGroups),
          seriesOf(r.phylogenetic.fixedAll, r.phylogenetic.fixedGroups),
          seriesOf(r.phylogenetic.randomAll, r.phylogenetic.randomGroups), d};
}

// The rows of a group in series order (null where a series has none), or of all studies.
PooledRows pooledRowsOf(const AllSeries& series, const Group* g) {
  PooledRows rows{};
  for (std::size_t k = 0; k < series.size(); ++k) {
    if (g == nullptr) {
      rows[k] = series[k].all;
    } else {
      const auto it = series[k].groups.find(g->label);
      rows[k] = it == series[k].groups.end() ? nullptr : it->second;
    }
  }
  return rows;
}

double pooledCount(const PooledRows& rows) {
  return static_cast<double>(
      std::count_if(rows.begin(), rows.end(), [](const PooledRow* p) { return p != nullptr; }));
}

// Every effect size, every pooled interval and zero are always inside the axis; study whiskers
// may widen it by at most half that span, beyond which they are clamped.
PlotAxis effectAxis(const RunResults& r, const std::vector<Group>& groups,
                    const AllSeries& series) {
  double coreLo = 0.0;
  double coreHi = 0.0;
  auto widenCore = [&](double x) {
    if (std::isfinite(x)) {
      coreLo = std::min(coreLo, clampFinite(x));
      coreHi = std::max(coreHi, clampFinite(x));
    }
  };
  for (const StudyRow& s : r.studies) {
    widenCore(s.effectSize);
  }
  for (const PooledSeries& s : series) {
    for (const PooledRow* row : s.rows()) {
      widenCore(row->estimate.mean);
      widenCore(row->lower());
      widenCore(row->upper());
    }
  }
  if (r.multilevel && r.multilevel->predictionLower && r.multilevel->predictionUpper) {
    widenCore(*r.multilevel->predictionLower);
    widenCore(*r.multilevel->predictionUpper);
  }
  // With nothing but zero in the core, the whiskers alone set the range.
  const double span = coreHi - coreLo;
  const double reach = span > 0.0 ? 0.5 * span : kLimit;
  double lo = coreLo;
  double hi = coreHi;
  for (const Group& g : groups) {
    for (const Study& s : g.studies) {
      if (std::isfinite(s.lower)) {
        lo = std::min(lo, std::max(s.lower, coreLo - reach));
      }
      if (std::isfinite(s.upper)) {
        hi = std::max(hi, std::min(s.upper, coreHi + reach));
      }
    }
  }
  return niceAxis(lo, hi);
}

// Decimals of the estimates: kFigureDigits significant digits for the axis's largest value.
int figureDecimals(const PlotAxis& axis) {
  const double maxAbs = std::max(std::fabs(axis.lo), std::fabs(axis.hi));
  if (!(maxAbs > 0.0)) {
    return kFigureDigits - 1;
  }
  return std::clamp(kFigureDigits - 1 - static_cast<int>(std::floor(std::log10(maxAbs))), 0,
                    kMaxFigureDecimals);
}

// Study rows share kStudyArea down to the height of a readable name.
struct StudyRows {
  double height;
  double nameFont;
};

StudyRows studyRows(std::size_t count) {
  StudyRows rows{};
  rows.height =
      count == 0 ? kMaxStudyRow
                 : std::clamp(kStudyArea / static_cast<double>(count), kMinStudyRow, kMaxStudyRow);
  rows.nameFont = std::clamp(rows.height * kNameFontPerRow, kMinNameFont, kMaxNameFont);
  return rows;
}

// Study markers: squares whose side ∝ √weight, so that area ∝ weight 1/v.
class MarkerScale {
 public:
  MarkerScale(const std::vector<StudyRow>& studies, double rowHeight)
      : maxMarker_(std::min(kMaxMarker, rowHeight * kMarkerPerRow)) {
    for (const StudyRow& s : studies) {
      if (s.variance > 0.0 && std::isfinite(1.0 / s.variance)) {
        maxWeight_ = std::max(maxWeight_, 1.0 / s.variance);
      }
    }
  }

  double side(double variance) const {
    if (!(variance > 0.0) || !std::isfinite(1.0 / variance) || maxWeight_ == 0.0) {
      return maxMarker_;
    }
    return std::max(kMinMarker, maxMarker_ * std::sqrt((1.0 / variance) / maxWeight_));
  }

 private:
  double maxMarker_;
  double maxWeight_ = 0.0;
};

// The horizontal layout, from the texts the columns will hold.
struct Columns {
  double nameWidth;
  double nameRight;
  double plotLeft;
  double valueLeft;
  double width;  // of the whole drawing
};

Columns columnsFor(const RunResults& r, const std::vector<Group>& groups, const AllSeries& series,
                   double nameFont, int decimals) {
  double nameWidth = 0.0;
  for (std::size_t k = 0; k < series.size(); ++k) {
    for (const PooledRow* row : series[k].rows()) {
      nameWidth = std::max(nameWidth, textWidth(rowLabel(k, *row).size(), kLabelFont));
    }
  }
  double valueWidth = 0.0;
  auto fitValue = [&](const std::string& text, double font) {
    valueWidth = std::max(valueWidth, textWidth(decodeText(text).size(), font));
  };
  for (const Group& g : groups) {
    for (const Study& s : g.studies) {
      const StudyRow& row = r.studies[s.index];
      nameWidth = std::max(nameWidth, textWidth(decodeText(row.species).size(), nameFont));
      fitValue(interval(row.effectSize, s.lower, s.upper, decimals), nameFont);
    }
  }
  for (const PooledSeries& s : series) {
    for (const PooledRow* row : s.rows()) {
      fitValue(pooledText(*row, decimals), kLabelFont);
    }
  }
  for (const Group& g : groups) {
    nameWidth = std::max(
        nameWidth, textWidth(decodeText(g.label).size() + kHeadingExtraChars, kLabelFont, true));
  }
  Columns c{};
  c.nameWidth = std::min(nameWidth, kMaxNameWidth);
  c.nameRight = kMargin + c.nameWidth;
  c.plotLeft = c.nameRight + kColumnGap;
  c.valueLeft = c.plotLeft + kPlotWidth + kColumnGap;
  c.width = std::max(c.valueLeft + std::max(valueWidth, kMinValueWidth) + kMargin,
                     c.plotLeft + kPlotWidth + kLegendRoom);
  return c;
}

// One block of rows: a heading, the studies of a group (none for all studies), the pooled rows.
struct Block {
  std::string heading;
  const Group* group;  // null for all studies
  PooledRows pooled;
  double top;
  double studiesTop;
  double pooledTop;
  double bottom;
};

std::vector<Block> blocksFor(const std::vector<Group>& groups, const AllSeries& series,
                             double studyRow, std::size_t studyCount) {
  std::vector<Block> blocks;
  double y = kRowsTop;
  for (const Group& g : groups) {
    Block b{};
    b.heading = "Group " + g.label + " (n = " + countText(g.studies.size()) + " species)";
    b.group = &g;
    b.pooled = pooledRowsOf(series, &g);
    b.top = y;
    b.studiesTop = y + kHeaderRow;
    b.pooledTop = b.studiesTop + studyRow * static_cast<double>(g.studies.size());
    b.bottom = b.pooledTop + kPooledRow * pooledCount(b.pooled);
    blocks.push_back(b);
    y = b.bottom + kGroupGap;
  }
  Block all{};
  all.heading = "All studies (k = " + countText(studyCount) + " species)";
  all.group = nullptr;
  all.pooled = pooledRowsOf(series, nullptr);
  all.top = y;
  all.studiesTop = y + kHeaderRow;
  all.pooledTop = all.studiesTop;
  all.bottom = all.pooledTop + kPooledRow * pooledCount(all.pooled);
  blocks.push_back(all);
  return blocks;
}

// What a pooled point without a diamond means, where there is one. Over trees, t(0.975; ν) grows
// without bound as the Barnard–Rubin df ν falls towards 0.
std::vector<std::string> undefinedNote(const AllSeries& series, bool overTrees) {
  for (const PooledSeries& s : series) {
    for (const PooledRow* row : s.rows()) {
      if (!intervalUndefined(*row)) {
        continue;
      }
      if (!overTrees) {
        return {"Point alone: the 95% interval is undefined"};
      }
      return {"Point alone: the 95% interval over trees is undefined, because the trees disagree",
              "far more than each tree's standard error (fraction of missing information \u2248 1, "
              "df < 1)"};
    }
  }
  return {};
}

std::string seriesStyle(const Series& s) {
  return svgAttribute("fill", s.fill) + " " + svgAttribute("stroke", s.stroke) + " " +
         svgAttribute("stroke-width", kOutline);
}

// The whole drawing: its layout is fixed on construction, `write` draws it.
class ForestPlot {
 public:
  explicit ForestPlot(const RunResults& r)
      : r_(r),
        groups_(groupStudies(r.studies)),
        multilevel_(r.multilevel ? sectionDPlot(*r.multilevel) : SectionDPlot()),
        series_(pooledSeries(r, multilevel_)),
        axis_(effectAxis(r, groups_, series_)),
        decimals_(figureDecimals(axis_)),
        rows_(studyRows(r.studies.size())),
        markers_(r.studies, rows_.height),
        columns_(columnsFor(r, groups_, series_, rows_.nameFont, decimals_)),
        blocks_(blocksFor(groups_, series_, rows_.height, r.studies.size())),
        note_(undefinedNote(series_, r.sample != nullptr)),
        rowsBottom_(blocks_.back().bottom),
        axisY_(rowsBottom_ + kAxisGap),
        legendTop_(axisY_ + kLegendTop),
        height_(legendTop_ +
                static_cast<double>(kLegendRows + note_.size() +
                                    (multilevel_.intervalNote.empty() ? 0 : 1)) *
                    kLegendRow +
                kMargin) {}

  void write(std::ostream& out) const {
    SvgWriter svg(out);
    writeFrame(svg);
    writeBackdrop(svg);
    for (const Block& b : blocks_) {
      svg.text(kMargin, b.top + kHeaderRow * kHeaderBaseline, b.heading, "font-weight=\"bold\"");
      if (b.group != nullptr && !b.group->studies.empty()) {
        writeStudies(svg, b);
        writeStudyTexts(svg, b);
      }
      writePooled(svg, b);
    }
    writeAxis(svg);
    writeLegend(svg);
    svg.put("</svg>\n");
  }

 private:
  double plotRight() const { return columns_.plotLeft + kPlotWidth; }
  double plotCentre() const { return columns_.plotLeft + kPlotWidth / 2; }
  double x(double value) const { return axis_.x(value, columns_.plotLeft, kPlotWidth); }
  double studyCentre(const Block& b, std::size_t j) const {
    return b.studiesTop + rows_.height * (static_cast<double>(j) + 0.5);
  }

  // Arrowheads `size` high at the plot edges where an interval runs off the axis, pointing
  // outwards.
  void writeArrows(SvgWriter& svg, double y, double lower, double upper, double size) const {
    const double length = kArrowLength * size;
    if (lower < axis_.lo) {
      const double left = columns_.plotLeft;
      svg.polygon({{left, y}, {left + length, y - size}, {left + length, y + size}});
    }
    if (upper > axis_.hi) {
      const double right = plotRight();
      svg.polygon({{right, y}, {right - length, y - size}, {right - length, y + size}});
    }
  }

  // A pooled estimate as a diamond spanning its interval, at least kMinDiamondHalf either side;
  // as a point alone when the interval is undefined, which a diamond to the axis's ends would
  // show as merely wide.
  void writeDiamond(SvgWriter& svg, double y, const PooledRow& row, const Series& style) const {
    const double mean = row.estimate.mean;
    if (!std::isfinite(mean)) {
      return;
    }
    if (intervalUndefined(row)) {
      writePoint(svg, x(mean), y, style);
      return;
    }
    const double lower = std::isnan(row.lower()) ? mean : row.lower();
    const double upper = std::isnan(row.upper()) ? mean : row.upper();
    const double xm = x(mean);
    svg.diamond(std::min(x(lower), xm - kMinDiamondHalf), xm,
                std::max(x(upper), xm + kMinDiamondHalf), y, kPooledRow * kDiamondHeight,
                seriesStyle(style));
    if (lower < axis_.lo || upper > axis_.hi) {
      svg.put("<g " + svgAttribute("fill", style.stroke) + " stroke=\"none\">\n");
      writeArrows(svg, y, lower, upper, kPooledArrow);
      svg.put("</g>\n");
    }
  }

  static void writePoint(SvgWriter& svg, double cx, double cy, const Series& style) {
    svg.put("<circle " + svgAttribute("cx", svgNumber(cx)) + " " +
            svgAttribute("cy", svgNumber(cy)) + " " + svgAttribute("r", svgNumber(kPointRadius)) +
            " " + seriesStyle(style) + "/>\n");
  }

  // Document, title, background, the title lines and the column headings.
  void writeFrame(SvgWriter& svg) const {
    const double width = columns_.width;
    const std::string title = plotTitle(r_, "Forest plot");
    svg.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg.put("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" " +
            svgAttribute("width", svgNumber(width)) + " " +
            svgAttribute("height", svgNumber(height_)) + " viewBox=\"0 0 " + svgNumber(width) +
            " " + svgNumber(height_) + "\" font-family=\"sans-serif\" " +
            svgAttribute("font-size", kFontSize) + " " + svgAttribute("fill", kInk) + ">\n");
    svg.put("<title>" + xmlEscaped(title) + "</title>\n");
    svg.rect(0, 0, width, height_, svgAttribute("fill", kPaper));

    const double lineWidth = width - 2 * kMargin;
    svg.text(kMargin, kTitleBaseline, fitText(title, lineWidth * kGlyph / kBoldGlyph, kTitleFont),
             svgAttribute("font-size", kTitleFontSize) + " font-weight=\"bold\"");
    const std::size_t groups = groups_.size();
    // Slopes and contrasts give no pooled mean to draw: the moderators' model is only reported.
    const bool moderated = r_.multilevel && r_.multilevel->moderated;
    svg.text(kMargin, kSubtitleBaseline,
             fitText(countText(r_.studies.size()) + " species in " + std::to_string(groups) +
                         (groups == 1 ? " group" : " groups") + "; tree " +
                         fileBaseName(r_.treeFile) + "; Sylvara " + r_.version +
                         (moderated ? "; section D's model with moderators is in the report" : ""),
                     lineWidth, kLabelFont),
             svgAttribute("fill", kQuietInk));
    svg.text(columns_.nameRight, kHeadingBaseline, "Study",
             "text-anchor=\"end\" font-weight=\"bold\"");
    svg.text(plotCentre(), kHeadingBaseline, "Effect size",
             "text-anchor=\"middle\" font-weight=\"bold\"");
    svg.text(columns_.valueLeft, kHeadingBaseline, "Estimate [95% CI]", "font-weight=\"bold\"");
  }

  // Alternate group blocks on a faint band, then grid lines at the ticks and the zero line.
  void writeBackdrop(SvgWriter& svg) const {
    for (std::size_t b = 0; b + 1 < blocks_.size(); b += 2) {
      svg.rect(kMargin - kBandOverhang, blocks_[b].top,
               columns_.width - 2 * kMargin + 2 * kBandOverhang, blocks_[b].bottom - blocks_[b].top,
               svgAttribute("fill", kBand));
    }
    svg.put("<g " + svgAttribute("stroke", kGrid) + " " + svgAttribute("stroke-width", kHairline) +
            ">\n");
    for (double t : axis_.ticks) {
      svg.line(x(t), kRowsTop, x(t), rowsBottom_);
    }
    svg.put("</g>\n");
    svg.line(x(0.0), kRowsTop, x(0.0), rowsBottom_,
             svgAttribute("stroke", kQuietInk) + " " + svgAttribute("stroke-width", kHairline));
  }

  // Each study's whisker and marker, with its name and figures as a tooltip.
  void writeStudies(SvgWriter& svg, const Block& b) const {
    const double arrow =
        std::max(kMinStudyArrow, std::min(kPooledArrow, rows_.height * kStudyArrowPerRow));
    svg.put("<g " + svgAttribute("stroke", kStudyInk) + " " + svgAttribute("fill", kStudyInk) +
            " " + svgAttribute("stroke-width", kHairline) + ">\n");
    for (std::size_t j = 0; j < b.group->studies.size(); ++j) {
      const Study& s = b.group->studies[j];
      const StudyRow& row = r_.studies[s.index];
      if (!s.finite) {
        continue;
      }
      const double cy = studyCentre(b, j);
      svg.put("<g><title>" +
              xmlEscaped(row.species + ": " +
                         interval(row.effectSize, s.lower, s.upper, decimals_) +
                         ", v = " + figure(row.variance, decimals_ + kVarianceExtraDecimals)) +
              "</title>\n");
      if (s.upper > s.lower) {  // an infinite variance gives a whisker clamped both ways
        svg.line(x(s.lower), cy, x(s.upper), cy);
        writeArrows(svg, cy, s.lower, s.upper, arrow);
      }
      const double side = markers_.side(row.variance);
      svg.rect(x(row.effectSize) - side / 2, cy - side / 2, side, side, "stroke=\"none\"");
      svg.put("</g>\n");
    }
    svg.put("</g>\n");
  }

  // The names left of the plot and the figures right of it.
  void writeStudyTexts(SvgWriter& svg, const Block& b) const {
    const std::vector<Study>& studies = b.group->studies;
    const double baseline = rows_.nameFont * kBaseline;
    const std::string fontSize = svgAttribute("font-size", svgNumber(rows_.nameFont));
    svg.put("<g text-anchor=\"end\" " + fontSize + ">\n");
    for (std::size_t j = 0; j < studies.size(); ++j) {
      const StudyRow& row = r_.studies[studies[j].index];
      svg.text(columns_.nameRight, studyCentre(b, j) + baseline,
               fitText(row.species, columns_.nameWidth, rows_.nameFont));
    }
    svg.put("</g>\n<g " + fontSize + " " + svgAttribute("fill", kQuietInk) + ">\n");
    for (std::size_t j = 0; j < studies.size(); ++j) {
      const Study& s = studies[j];
      const StudyRow& row = r_.studies[s.index];
      svg.text(columns_.valueLeft, studyCentre(b, j) + baseline,
               interval(row.effectSize, s.lower, s.upper, decimals_));
    }
    svg.put("</g>\n");
  }

  // The block's pooled rows: label, diamond, figures.
  void writePooled(SvgWriter& svg, const Block& b) const {
    const double baseline = kLabelFont * kBaseline;
    double cy = b.pooledTop + kPooledRow * 0.5;
    for (std::size_t k = 0; k < b.pooled.size(); ++k) {
      if (b.pooled[k] == nullptr) {
        continue;
      }
      const PooledRow& row = *b.pooled[k];
      svg.text(columns_.nameRight, cy + baseline, rowLabel(k, row), "text-anchor=\"end\"");
      if (k == kMultilevel && b.group == nullptr) {
        writePrediction(svg, cy);
      }
      writeDiamond(svg, cy, row, kSeries[k]);
      svg.text(columns_.valueLeft, cy + baseline, pooledText(row, decimals_));
      cy += kPooledRow;
    }
  }

  // Section D's prediction interval of the overall mean as a line under its diamond, with the
  // interval as a tooltip.
  void writePrediction(SvgWriter& svg, double y) const {
    if (!multilevel_.predictionLower || !multilevel_.predictionUpper) {
      return;
    }
    const double lower = *multilevel_.predictionLower;
    const double upper = *multilevel_.predictionUpper;
    svg.put("<g " + svgAttribute("stroke", kMultilevelInk) + " " +
            svgAttribute("fill", kMultilevelInk) + " " + svgAttribute("stroke-width", kOutline) +
            ">\n<title>" +
            xmlEscaped("95% prediction interval: [" + figure(lower, decimals_) + ", " +
                       figure(upper, decimals_) + "]") +
            "</title>\n");
    svg.line(x(lower), y, x(upper), y);
    writeArrows(svg, y, lower, upper, kPooledArrow);
    svg.put("</g>\n");
  }

  // The x axis: line, ticks and labels (a label that would touch the one before is left out),
  // title.
  void writeAxis(SvgWriter& svg) const {
    svg.put("<g " + svgAttribute("stroke", kInk) + " " + svgAttribute("stroke-width", kHairline) +
            ">\n");
    svg.line(columns_.plotLeft, axisY_, plotRight(), axisY_);
    for (double t : axis_.ticks) {
      svg.line(x(t), axisY_, x(t), axisY_ + kTickLength);
    }
    svg.put("</g>\n<g text-anchor=\"middle\" " + svgAttribute("font-size", svgNumber(kTickFont)) +
            ">\n");
    double lastRight = -std::numeric_limits<double>::infinity();
    for (double t : axis_.ticks) {
      const std::string label = axis_.label(t);
      const double half = textWidth(label.size(), kTickFont) / 2;
      if (x(t) - half < lastRight + kTickLabelGap) {
        continue;
      }
      svg.text(x(t), axisY_ + kTickLabelBaseline, label);
      lastRight = x(t) + half;
    }
    svg.put("</g>\n");
    svg.text(plotCentre(), axisY_ + kAxisTitleBaseline, "Effect size with 95% confidence interval",
             "text-anchor=\"middle\"");
  }

  // The study marker and the diamond styles (section D's only where it has a row), down two
  // columns of kLegendRows, and under them what a point without a diamond means.
  void writeLegend(SvgWriter& svg) const {
    const double columnWidth = (columns_.width - 2 * kMargin) / 2;
    const std::size_t styles = series_[kMultilevel].rows().empty() ? kMultilevel : kSeries.size();
    for (std::size_t item = 0; item <= styles; ++item) {
      const double left = kMargin + columnWidth * static_cast<double>(item / kLegendRows);
      const double cy = legendTop_ + kLegendRow * static_cast<double>(item % kLegendRows);
      const double textLeft = left + kLegendSample + kLegendTextGap;
      if (item == 0) {
        const double squareLeft = left + (kLegendSample - kLegendSquare) / 2;
        svg.put("<g " + svgAttribute("stroke", kStudyInk) + " " + svgAttribute("fill", kStudyInk) +
                ">\n");
        svg.line(left, cy, left + kLegendSample, cy);
        svg.rect(squareLeft, cy - kLegendSquare / 2, kLegendSquare, kLegendSquare,
                 "stroke=\"none\"");
        svg.put("</g>\n");
        svg.text(textLeft, cy + kLegendBaseline,
                 "Study: effect size, 95% CI; square area \u221d weight 1/v");
      } else {
        const Series& s = kSeries[item - 1];
        svg.diamond(left, left + kLegendSample / 2, left + kLegendSample, cy, kLegendDiamondHalf,
                    seriesStyle(s));
        svg.text(textLeft, cy + kLegendBaseline, r_.sample ? s.pooledLegend : s.legend);
      }
    }
    double cy = legendTop_ + kLegendRow * static_cast<double>(kLegendRows);
    for (std::size_t line = 0; line < note_.size(); ++line) {
      if (line == 0) {
        writePoint(svg, kMargin + kLegendSample / 2, cy, kSeries[0]);
      }
      svg.text(kMargin + kLegendSample + kLegendTextGap, cy + kLegendBaseline,
               fitText(note_[line], columns_.width - 2 * kMargin - kLegendSample - kLegendTextGap,
                       kLabelFont));
      cy += kLegendRow;
    }
    if (!multilevel_.intervalNote.empty()) {
      svg.text(kMargin, cy + kLegendBaseline,
               fitText(multilevel_.intervalNote, columns_.width - 2 * kMargin, kLabelFont));
    }
  }

  const RunResults& r_;
  std::vector<Group> groups_;
  SectionDPlot multilevel_;  // must precede series_, which points into it
  AllSeries series_;
  PlotAxis axis_;
  int decimals_;
  StudyRows rows_;
  MarkerScale markers_;
  Columns columns_;
  std::vector<Block> blocks_;      // must follow groups_, which its blocks point into
  std::vector<std::string> note_;  // the legend's lines on pooled points without a diamond
  double rowsBottom_;
  double axisY_;
  double legendTop_;
  double height_;
};

}  // namespace

void writeForestPlot(std::ostream& out, const RunResults& r) {
  if (!r.sample) {
    ForestPlot(r).write(out);
    return;
  }
  RunResults pooled = r;
  pooled.phylogenetic = pooledForPlot(*r.sample, r.phylogenetic);
  if (r.multilevel && r.sample->pooled.multilevel) {
    pooled.multilevel = pooledMultilevelForPlot(*r.sample, *r.multilevel);
  }
  ForestPlot(pooled).write(out);
}

}  // namespace sylvara
