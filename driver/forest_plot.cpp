#include "driver/forest_plot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "driver/json_report.h"
#include "driver/section_d_plot.h"

namespace sylvara {

namespace {

// Geometry in SVG user units (pixels). Text widths are estimated, since a self-contained file
// cannot measure its fonts: an average sans-serif glyph is taken as 0.6 em, bold as 0.65 em.
constexpr double kMargin = 14.0;
constexpr double kColumnGap = 14.0;
constexpr double kPlotWidth = 460.0;
constexpr double kMaxNameWidth = 240.0;
constexpr double kGlyph = 0.6;
constexpr double kBoldGlyph = 0.65;
constexpr double kStudyArea = 800.0;  // total height the study rows aim for
constexpr double kMaxStudyRow = 16.0;
constexpr double kMinStudyRow = 5.0;  // the floor; below it names are thinned, never squeezed
constexpr double kMaxNameFont = 11.0;
constexpr double kMinNameFont = 8.0;
constexpr double kLineSpacing = 1.25;  // baseline distance of two readable labels, in em
constexpr double kPooledRow = 16.0;
constexpr double kHeaderRow = 18.0;
constexpr double kGroupGap = 6.0;
constexpr double kLabelFont = 11.0;
constexpr double kTickFont = 10.0;
constexpr double kMaxMarker = 12.0;
constexpr double kMinMarker = 2.0;  // light studies stay visible in thin rows
constexpr double kLimit = 1e300;    // keeps spans of absurd data finite
constexpr double kZ95 = 1.96;

constexpr const char* kInk = "#1a1a1a";
constexpr const char* kStudyInk = "#4d4d4d";
constexpr const char* kPhyloInk = "#d55e00";
constexpr const char* kMultilevelInk = "#0072b2";

// The pooled series: fixed and random effects of section A (traditional) and B, and section D's
// means when it ran.
struct Series {
  const char* label;  // row label in the name column
  const char* legend;
  const char* fill;
  const char* stroke;
};
constexpr std::array<Series, 5> kSeries = {{
    {"Fixed, traditional", "Fixed effects, traditional (section A)", kInk, kInk},
    {"Random, traditional", "Random effects, traditional (section A)", "#ffffff", kInk},
    {"Fixed, phylogenetic", "Fixed effects, phylogenetic (section B)", kPhyloInk, kPhyloInk},
    {"Random, phylogenetic", "Random effects, phylogenetic (section B)", "#ffffff", kPhyloInk},
    {"Multilevel, phylogenetic",
     "Multilevel, phylogenetic (section D); line: 95% prediction interval", kMultilevelInk,
     kMultilevelInk},
}};

std::string fixed(double x, int decimals) {
  char buffer[64];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) {
    return "0";
  }
  std::string text(buffer, result.ptr);
  if (text.find_first_not_of("-0.") == std::string::npos) {
    return decimals > 0 ? "0." + std::string(static_cast<std::size_t>(decimals), '0') : "0";
  }
  return text;
}

// A coordinate; every one written is finite by construction (clamped or skipped before).
std::string num(double x) { return fixed(x, 2); }

// A figure shown as text, "NA" when it is not a number.
std::string figure(double x, int decimals) {
  if (!std::isfinite(x)) {
    return "NA";
  }
  if (std::fabs(x) >= 1e9) {
    char buffer[64];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
  }
  return fixed(x, decimals);
}

std::string interval(double mean, double lower, double upper, int decimals) {
  return figure(mean, decimals) + " [" + figure(lower, decimals) + ", " + figure(upper, decimals) +
         "]";
}

double clampFinite(double x) { return std::clamp(x, -kLimit, kLimit); }

// Axis with "nice" ticks: a step of 1, 2 or 5 times a power of ten, about five intervals.
struct Axis {
  double lo = -1.0;
  double hi = 1.0;
  std::vector<double> ticks;
  int decimals = 0;  // of the tick labels
  bool general = false;

  double x(double value, double left) const {
    const double t = (std::clamp(value, lo, hi) - lo) / (hi - lo);
    return left + t * kPlotWidth;
  }
};

Axis niceAxis(double lo, double hi) {
  Axis axis;
  if (!(hi > lo)) {
    const double pad = lo == 0.0 ? 1.0 : std::fabs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  }
  const double raw = (hi - lo) / 5.0;
  int exponent = static_cast<int>(std::floor(std::log10(raw)));
  const double fraction = raw / std::pow(10.0, exponent);
  int mantissa = fraction < 1.5 ? 1 : fraction < 3.5 ? 2 : fraction < 7.5 ? 5 : 10;
  if (mantissa == 10) {
    mantissa = 1;
    ++exponent;
  }
  const double step = mantissa * std::pow(10.0, exponent);
  const double first = std::floor(lo / step) * step;
  const double last = std::ceil(hi / step) * step;
  const double intervals = std::round((last - first) / step);
  if (std::isfinite(first) && std::isfinite(last) && last > first && intervals >= 1 &&
      intervals <= 20) {
    axis.lo = first;
    axis.hi = last;
    for (int i = 0; i <= static_cast<int>(intervals); ++i) {
      double t = first + i * step;
      if (std::fabs(t) < step * 1e-9) {
        t = 0.0;
      }
      axis.ticks.push_back(t);
    }
  } else {
    // Spans too narrow for the precision of their magnitude: the two ends are the ticks.
    axis.lo = lo;
    axis.hi = hi;
    axis.ticks = {lo, hi};
  }
  axis.decimals = std::max(0, -exponent);
  const double magnitude = std::max(std::fabs(axis.lo), std::fabs(axis.hi));
  axis.general = axis.decimals > 6 || magnitude >= 1e7 || axis.ticks.size() == 2;
  return axis;
}

std::string tickLabel(const Axis& axis, double t) {
  if (axis.general) {
    char buffer[64];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, t, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
  }
  return fixed(t, axis.decimals);
}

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

// The pooled rows of one series, found by group label.
struct PooledSeries {
  const PooledRow* all;
  std::map<std::string, const PooledRow*> groups;
};

PooledSeries seriesOf(const PooledRow& all, const std::vector<PooledRow>& groups) {
  PooledSeries s{&all, {}};
  for (const PooledRow& row : groups) {
    s.groups.emplace(row.label, &row);
  }
  return s;
}

class SvgWriter {
 public:
  explicit SvgWriter(std::ostream& out) : out_(out) {}
  void put(std::string_view s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

  void text(double x, double y, std::string_view content, const char* attributes = "") {
    put("<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"");
    if (*attributes != '\0') {
      put(" ");
      put(attributes);
    }
    put(">" + xmlEscaped(content) + "</text>\n");
  }

  void line(double x1, double y1, double x2, double y2, const std::string& attributes = "") {
    put("<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
        num(y2) + "\"" + (attributes.empty() ? "" : " " + attributes) + "/>\n");
  }

  void rect(double x, double y, double w, double h, const std::string& attributes = "") {
    put("<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" +
        num(h) + "\"" + (attributes.empty() ? "" : " " + attributes) + "/>\n");
  }

  void polygon(std::initializer_list<std::pair<double, double>> points,
               const std::string& attributes = "") {
    std::string p;
    for (const auto& [x, y] : points) {
      if (!p.empty()) {
        p.push_back(' ');
      }
      p += num(x) + "," + num(y);
    }
    put("<polygon points=\"" + p + "\"" + (attributes.empty() ? "" : " " + attributes) + "/>\n");
  }

 private:
  std::ostream& out_;
};

std::string seriesStyle(const Series& s) {
  return std::string("fill=\"") + s.fill + "\" stroke=\"" + s.stroke + "\" stroke-width=\"1.5\"";
}

// Arrowheads at the plot edges for an interval that runs off the axis, pointing outwards.
void arrows(SvgWriter& svg, const Axis& axis, double left, double y, double lower, double upper,
            double size) {
  if (lower < axis.lo) {
    svg.polygon({{left, y}, {left + 1.6 * size, y - size}, {left + 1.6 * size, y + size}});
  }
  if (upper > axis.hi) {
    const double right = left + kPlotWidth;
    svg.polygon({{right, y}, {right - 1.6 * size, y - size}, {right - 1.6 * size, y + size}});
  }
}

// A whisker from `lower` to `upper` at height y, clamped to the axis with arrowheads.
void whisker(SvgWriter& svg, const Axis& axis, double left, double y, double lower, double upper,
             double size) {
  svg.line(axis.x(lower, left), y, axis.x(upper, left), y);
  arrows(svg, axis, left, y, lower, upper, size);
}

void diamond(SvgWriter& svg, const Axis& axis, double left, double y, const PooledRow& row,
             const Series& style) {
  const double mean = row.estimate.mean;
  if (!std::isfinite(mean)) {
    return;
  }
  const double lower = std::isnan(row.lower()) ? mean : row.lower();
  const double upper = std::isnan(row.upper()) ? mean : row.upper();
  const double half = kPooledRow * 0.36;
  const double xm = axis.x(mean, left);
  const double x1 = std::min(axis.x(lower, left), xm - 1.5);
  const double x2 = std::max(axis.x(upper, left), xm + 1.5);
  svg.polygon({{x1, y}, {xm, y - half}, {x2, y}, {xm, y + half}}, seriesStyle(style));
  if (lower < axis.lo || upper > axis.hi) {
    svg.put("<g fill=\"" + std::string(style.stroke) + "\" stroke=\"none\">\n");
    arrows(svg, axis, left, y, lower, upper, 3.0);
    svg.put("</g>\n");
  }
}

}  // namespace

std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : decodeText(text)) {
    switch (cp) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 admits no C0 control but tab and line ends, and neither U+FFFE nor U+FFFF.
        if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) {
          cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
  }
  return out;
}

void writeForestPlot(std::ostream& out, const RunResults& r) {
  // Groups in order of first appearance, each with its studies in tip order.
  std::vector<Group> groups;
  std::map<std::string, std::size_t> groupIndex;
  for (std::size_t i = 0; i < r.studies.size(); ++i) {
    const StudyRow& s = r.studies[i];
    auto [it, added] = groupIndex.emplace(s.group, groups.size());
    if (added) {
      groups.push_back({s.group, {}});
    }
    const bool finite = std::isfinite(s.effectSize);
    const double half = s.variance >= 0.0 ? kZ95 * std::sqrt(s.variance) : 0.0;
    groups[it->second].studies.push_back({i, s.effectSize - half, s.effectSize + half, finite});
  }

  // Section D's series is empty when it did not run; its overall mean is absent with groups.
  const SectionDPlot multilevel = r.multilevel ? sectionDPlot(*r.multilevel) : SectionDPlot();
  PooledSeries multilevelSeries{multilevel.all ? &*multilevel.all : nullptr, {}};
  for (const PooledRow& row : multilevel.groups) {
    multilevelSeries.groups.emplace(row.label, &row);
  }
  const std::size_t seriesShown = r.multilevel ? kSeries.size() : kSeries.size() - 1;
  const std::array<PooledSeries, kSeries.size()> series = {
      seriesOf(r.traditional.fixedAll, r.traditional.fixedGroups),
      seriesOf(r.traditional.randomAll, r.traditional.randomGroups),
      seriesOf(r.phylogenetic.fixedAll, r.phylogenetic.fixedGroups),
      seriesOf(r.phylogenetic.randomAll, r.phylogenetic.randomGroups), multilevelSeries};

  // Axis range: every effect size, every pooled interval and zero are always inside; study
  // whiskers may widen it by at most half that span, beyond which they are clamped.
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
    std::vector<const PooledRow*> rows = {s.all};
    for (const auto& entry : s.groups) {
      rows.push_back(entry.second);
    }
    for (const PooledRow* row : rows) {
      if (row != nullptr) {
        widenCore(row->estimate.mean);
        widenCore(row->lower());
        widenCore(row->upper());
      }
    }
  }
  if (multilevel.predictionLower && multilevel.predictionUpper) {
    widenCore(*multilevel.predictionLower);
    widenCore(*multilevel.predictionUpper);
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
  const Axis axis = niceAxis(lo, hi);
  const double maxAbs = std::max(std::fabs(axis.lo), std::fabs(axis.hi));
  const int decimals =
      maxAbs > 0.0 ? std::clamp(2 - static_cast<int>(std::floor(std::log10(maxAbs))), 0, 6) : 2;

  // Row heights: study rows share kStudyArea down to a floor; below a readable font the names
  // are thinned to every `stride`-th row of a group.
  const std::size_t studyCount = r.studies.size();
  const double studyRow = studyCount == 0 ? kMaxStudyRow
                                          : std::clamp(kStudyArea / static_cast<double>(studyCount),
                                                       kMinStudyRow, kMaxStudyRow);
  const double nameFont = std::clamp(studyRow * 0.8, kMinNameFont, kMaxNameFont);
  const auto stride = static_cast<std::size_t>(std::ceil(nameFont * kLineSpacing / studyRow));

  // Study weights 1/v; marker side ∝ √weight so that area ∝ weight.
  double maxWeight = 0.0;
  for (const StudyRow& s : r.studies) {
    if (s.variance > 0.0 && std::isfinite(1.0 / s.variance)) {
      maxWeight = std::max(maxWeight, 1.0 / s.variance);
    }
  }
  const double maxMarker = std::min(kMaxMarker, studyRow * 0.9);
  auto markerSide = [&](double variance) {
    if (!(variance > 0.0) || !std::isfinite(1.0 / variance) || maxWeight == 0.0) {
      return maxMarker;
    }
    return std::max(kMinMarker, maxMarker * std::sqrt((1.0 / variance) / maxWeight));
  };

  // Column widths from the texts they will hold.
  double nameWidth =
      textWidth(std::char_traits<char>::length(kSeries[seriesShown - 1].label), kLabelFont);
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
    if (s.all != nullptr) {
      fitValue(interval(s.all->estimate.mean, s.all->lower(), s.all->upper(), decimals),
               kLabelFont);
    }
    for (const auto& entry : s.groups) {
      const PooledRow* row = entry.second;
      fitValue(interval(row->estimate.mean, row->lower(), row->upper(), decimals), kLabelFont);
    }
  }
  for (const Group& g : groups) {
    nameWidth = std::max(nameWidth, textWidth(decodeText(g.label).size() + 16, kLabelFont, true));
  }
  nameWidth = std::min(nameWidth, kMaxNameWidth);
  const double nameRight = kMargin + nameWidth;
  const double plotLeft = nameRight + kColumnGap;
  const double valueLeft = plotLeft + kPlotWidth + kColumnGap;
  const double width =
      std::max(valueLeft + std::max(valueWidth, 120.0) + kMargin, plotLeft + kPlotWidth + 260.0);

  // Vertical layout: title, column headings, the group blocks and the overall block.
  const double rowsTop = 76.0;
  double y = rowsTop;
  struct Block {
    std::string heading;
    const Group* group;  // null for all studies
    double top;
    double studiesTop;
    double pooledTop;
    double bottom;
  };
  std::vector<Block> blocks;
  auto pooledRowsOf = [&](const Group* g) {
    std::array<const PooledRow*, kSeries.size()> rows{};
    for (std::size_t k = 0; k < series.size(); ++k) {
      if (g == nullptr) {
        rows[k] = series[k].all;
      } else {
        const auto it = series[k].groups.find(g->label);
        rows[k] = it == series[k].groups.end() ? nullptr : it->second;
      }
    }
    return rows;
  };
  auto pooledCount = [&](const Group* g) {
    const auto rows = pooledRowsOf(g);
    return static_cast<double>(
        std::count_if(rows.begin(), rows.end(), [](const PooledRow* p) { return p != nullptr; }));
  };
  for (const Group& g : groups) {
    Block b;
    b.heading = "Group " + g.label + " (n = " + std::to_string(g.studies.size()) + ")";
    b.group = &g;
    b.top = y;
    b.studiesTop = y + kHeaderRow;
    b.pooledTop = b.studiesTop + studyRow * static_cast<double>(g.studies.size());
    b.bottom = b.pooledTop + kPooledRow * pooledCount(&g);
    blocks.push_back(b);
    y = b.bottom + kGroupGap;
  }
  {
    Block b;
    b.heading = "All studies (k = " + std::to_string(studyCount) + ")";
    b.group = nullptr;
    b.top = y;
    b.studiesTop = y + kHeaderRow;
    b.pooledTop = b.studiesTop;
    b.bottom = b.pooledTop + kPooledRow * pooledCount(nullptr);
    blocks.push_back(b);
    y = b.bottom;
  }
  const double rowsBottom = y;
  const double axisY = rowsBottom + 6.0;
  const double legendTop = axisY + 50.0;
  const double height = legendTop + 3 * 18.0 + kMargin;

  SvgWriter svg(out);
  svg.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.put("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + num(width) +
          "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
          "\" font-family=\"sans-serif\" font-size=\"11\" fill=\"" + kInk + "\">\n");
  svg.put("<title>" + xmlEscaped("Forest plot: " + r.dataFile) + "</title>\n");
  svg.rect(0, 0, width, height, "fill=\"#ffffff\"");

  const double lineWidth = width - 2 * kMargin;
  svg.text(kMargin, 22, fitText("Forest plot: " + r.dataFile, lineWidth * kGlyph / kBoldGlyph, 14),
           "font-size=\"14\" font-weight=\"bold\"");
  svg.text(kMargin, 40,
           fitText(std::to_string(studyCount) + " studies in " + std::to_string(groups.size()) +
                       (groups.size() == 1 ? " group" : " groups") + "; tree " + r.treeFile +
                       "; Sylvara " + r.version,
                   lineWidth, kLabelFont),
           "fill=\"#555555\"");
  svg.text(nameRight, 64, "Study", "text-anchor=\"end\" font-weight=\"bold\"");
  svg.text(plotLeft + kPlotWidth / 2, 64, "Effect size",
           "text-anchor=\"middle\" font-weight=\"bold\"");
  svg.text(valueLeft, 64, "Estimate [95% CI]", "font-weight=\"bold\"");

  // Alternate group blocks on a faint band, then grid lines at the ticks and the zero line.
  for (std::size_t b = 0; b + 1 < blocks.size(); b += 2) {
    svg.rect(kMargin - 4, blocks[b].top, width - 2 * kMargin + 8, blocks[b].bottom - blocks[b].top,
             "fill=\"#f3f3f3\"");
  }
  svg.put("<g stroke=\"#e0e0e0\" stroke-width=\"1\">\n");
  for (double t : axis.ticks) {
    svg.line(axis.x(t, plotLeft), rowsTop, axis.x(t, plotLeft), rowsBottom);
  }
  svg.put("</g>\n");
  svg.line(axis.x(0.0, plotLeft), rowsTop, axis.x(0.0, plotLeft), rowsBottom,
           "stroke=\"#555555\" stroke-width=\"1\"");

  for (const Block& b : blocks) {
    svg.text(kMargin, b.top + kHeaderRow * 0.7, b.heading, "font-weight=\"bold\"");

    if (b.group != nullptr && !b.group->studies.empty()) {
      const double arrow = std::max(1.5, std::min(3.0, studyRow * 0.4));
      svg.put("<g stroke=\"" + std::string(kStudyInk) + "\" fill=\"" + kStudyInk +
              "\" stroke-width=\"1\">\n");
      for (std::size_t j = 0; j < b.group->studies.size(); ++j) {
        const Study& s = b.group->studies[j];
        const StudyRow& row = r.studies[s.index];
        if (!s.finite) {
          continue;
        }
        const double cy = b.studiesTop + studyRow * (static_cast<double>(j) + 0.5);
        svg.put("<g><title>" +
                xmlEscaped(row.species + ": " +
                           interval(row.effectSize, s.lower, s.upper, decimals) +
                           ", v = " + figure(row.variance, decimals + 2)) +
                "</title>\n");
        if (s.upper > s.lower) {  // an infinite variance gives a whisker clamped both ways
          whisker(svg, axis, plotLeft, cy, s.lower, s.upper, arrow);
        }
        const double side = markerSide(row.variance);
        svg.rect(axis.x(row.effectSize, plotLeft) - side / 2, cy - side / 2, side, side,
                 "stroke=\"none\"");
        svg.put("</g>\n");
      }
      svg.put("</g>\n");

      const std::string fontSize = "font-size=\"" + num(nameFont) + "\"";
      svg.put("<g text-anchor=\"end\" " + fontSize + ">\n");
      for (std::size_t j = 0; j < b.group->studies.size(); j += stride) {
        const StudyRow& row = r.studies[b.group->studies[j].index];
        const double cy = b.studiesTop + studyRow * (static_cast<double>(j) + 0.5);
        svg.text(nameRight, cy + nameFont * 0.35, fitText(row.species, nameWidth, nameFont));
      }
      svg.put("</g>\n<g " + fontSize + " fill=\"#555555\">\n");
      for (std::size_t j = 0; j < b.group->studies.size(); j += stride) {
        const Study& s = b.group->studies[j];
        const StudyRow& row = r.studies[s.index];
        const double cy = b.studiesTop + studyRow * (static_cast<double>(j) + 0.5);
        svg.text(valueLeft, cy + nameFont * 0.35,
                 interval(row.effectSize, s.lower, s.upper, decimals));
      }
      svg.put("</g>\n");
    }

    const auto rows = pooledRowsOf(b.group);
    double cy = b.pooledTop + kPooledRow * 0.5;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (rows[k] == nullptr) {
        continue;
      }
      const PooledRow& row = *rows[k];
      svg.text(nameRight, cy + kLabelFont * 0.35, kSeries[k].label, "text-anchor=\"end\"");
      if (k == kSeries.size() - 1 && b.group == nullptr && multilevel.predictionLower &&
          multilevel.predictionUpper) {
        svg.put("<g stroke=\"" + std::string(kMultilevelInk) + "\" fill=\"" + kMultilevelInk +
                "\" stroke-width=\"1.5\">\n");
        svg.put("<title>" +
                xmlEscaped("95% prediction interval: [" +
                           figure(*multilevel.predictionLower, decimals) + ", " +
                           figure(*multilevel.predictionUpper, decimals) + "]") +
                "</title>\n");
        whisker(svg, axis, plotLeft, cy, *multilevel.predictionLower, *multilevel.predictionUpper,
                3.0);
        svg.put("</g>\n");
      }
      diamond(svg, axis, plotLeft, cy, row, kSeries[k]);
      svg.text(valueLeft, cy + kLabelFont * 0.35,
               interval(row.estimate.mean, row.lower(), row.upper(), decimals));
      cy += kPooledRow;
    }
  }

  // The x axis: line, ticks and labels, title.
  svg.put("<g stroke=\"" + std::string(kInk) + "\" stroke-width=\"1\">\n");
  svg.line(plotLeft, axisY, plotLeft + kPlotWidth, axisY);
  for (double t : axis.ticks) {
    svg.line(axis.x(t, plotLeft), axisY, axis.x(t, plotLeft), axisY + 5);
  }
  svg.put("</g>\n<g text-anchor=\"middle\" font-size=\"" + num(kTickFont) + "\">\n");
  double lastRight = -1e9;
  for (double t : axis.ticks) {
    const std::string label = tickLabel(axis, t);
    const double x = axis.x(t, plotLeft);
    const double half = textWidth(label.size(), kTickFont) / 2;
    if (x - half < lastRight + 4) {
      continue;
    }
    svg.text(x, axisY + 17, label);
    lastRight = x + half;
  }
  svg.put("</g>\n");
  svg.text(plotLeft + kPlotWidth / 2, axisY + 34, "Effect size with 95% confidence interval",
           "text-anchor=\"middle\"");

  // Legend: the study marker and the four diamond styles, in two columns.
  const double columnWidth = (width - 2 * kMargin) / 2;
  for (std::size_t item = 0; item <= seriesShown; ++item) {
    const double x = kMargin + columnWidth * static_cast<double>(item / 3);
    const double cy = legendTop + 18.0 * static_cast<double>(item % 3);
    if (item == 0) {
      svg.put("<g stroke=\"" + std::string(kStudyInk) + "\" fill=\"" + kStudyInk + "\">\n");
      svg.line(x, cy, x + 28, cy);
      svg.rect(x + 9, cy - 5, 10, 10, "stroke=\"none\"");
      svg.put("</g>\n");
      svg.text(x + 36, cy + 4, "Study: effect size, 95% CI; square area \u221d weight 1/v");
    } else {
      const Series& s = kSeries[item - 1];
      svg.polygon({{x, cy}, {x + 14, cy - 5.5}, {x + 28, cy}, {x + 14, cy + 5.5}}, seriesStyle(s));
      svg.text(x + 36, cy + 4, s.legend);
    }
  }
  svg.put("</svg>\n");
}

}  // namespace sylvara
