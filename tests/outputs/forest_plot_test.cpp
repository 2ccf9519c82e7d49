/*
 * Tests the forest plot as SVG text, along with the escaping and the axis scaling it rests on.
 * Each plot test takes a set of results, changes what it is about, renders it through plot() and
 * then searches the string. The helpers read the drawing back by counting substrings, picking out
 * arrowheads or collecting the baselines of names. They depend on the exact spelling of attributes
 * and on polygons starting a line, so a change to the SVG's formatting can break them without
 * changing the picture.
 */
#include "outputs/forest_plot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "outputs/format/plot_axis.h"
#include "outputs/format/svg_writer.h"
#include "outputs/sample_results.h"
#include "sample_results.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string plot(const RunResults& r) {
  std::ostringstream out;
  writeForestPlot(out, r);
  return out.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, not after its end, so overlapping matches
  // would count separately.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Every coordinate, size and point of the drawing, which must all be finite numbers.
void expectFiniteGeometry(const std::string& svg) {
  std::size_t seen = 0;
  for (const char* name :
       {"x", "y", "x1", "x2", "y1", "y2", "width", "height", "font-size", "points"}) {
    // The leading blank and the closing equals sign make the name match whole: "x" finds neither
    // "x1" nor the tail of a longer attribute name.
    const std::string key = std::string(" ") + name + "=\"";
    for (std::size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
      const std::size_t begin = at + key.size();
      std::string values = svg.substr(begin, svg.find('"', begin) - begin);
      // Point lists separate x and y by commas; as blanks they let one loop read lists and single
      // numbers alike.
      for (char& c : values) {
        if (c == ',') {
          c = ' ';
        }
      }
      std::istringstream stream(values);
      // Tokens are read as strings because extracting a double would simply end the loop at a word
      // such as "nan". strtod accepts "nan" and "inf", so isfinite must reject them, and the stop
      // pointer catches trailing characters.
      for (std::string v; stream >> v;) {
        char* stop = nullptr;
        const double x = std::strtod(v.c_str(), &stop);
        EXPECT_TRUE(*stop == '\0' && std::isfinite(x)) << name << "=\"" << v << "\"";
        ++seen;
      }
    }
  }
  // Without a minimum count, a drawing whose attributes were spelled differently would pass with
  // nothing checked.
  EXPECT_GT(seen, 20u);
}

TEST(XmlEscaped, MakesAnyNameWellFormed) {
  struct Case {
    const char* text;
    const char* xml;
  };
  // Characters that XML 1.0 forbids, such as the bell and U+FFFE, become U+FFFD, whereas a tab is
  // allowed and stays. A byte that is not valid UTF-8 is read as Latin-1, so \xfc turns into the
  // two bytes of ü; the valid three bytes of the euro sign pass unchanged.
  const Case kCases[] = {
      {"Pongo<&>", "Pongo&lt;&amp;&gt;"}, {"\"O'Brien\"", "&quot;O&apos;Brien&quot;"},
      {"tab\tkept", "tab\tkept"},         {"bell\x07", "bell\xef\xbf\xbd"},
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},   {"M\xfcller", "M\xc3\xbcller"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xmlEscaped(c.text), c.xml);
  }
}

TEST(NiceAxis, TicksAtOneTwoOrFiveTimesAPowerOfTen) {
  struct Case {
    double lo;
    double hi;
    std::vector<std::string> labels;
  };
  // Labels of one axis share their decimals; beyond 10^7 they are in general notation.
  const Case kCases[] = {
      {0.0, 1.0, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
      {-1.96, 1.96, {"-2", "-1", "0", "1", "2"}},
      {-0.3, 0.05, {"-0.30", "-0.25", "-0.20", "-0.15", "-0.10", "-0.05", "0.00", "0.05"}},
      {5.0, 5.0, {"4.4", "4.6", "4.8", "5.0", "5.2", "5.4", "5.6"}},  // one value, widened
      {0.0, 0.0, {"-1.0", "-0.5", "0.0", "0.5", "1.0"}},
      {0.0, 3e7, {"0", "5e+06", "1e+07", "1.5e+07", "2e+07", "2.5e+07", "3e+07"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.lo) + " " + std::to_string(c.hi));
    const PlotAxis axis = niceAxis(c.lo, c.hi);
    std::vector<std::string> labels;
    for (double t : axis.ticks) {
      labels.push_back(axis.label(t));
    }
    EXPECT_EQ(labels, c.labels);
    // The axis may reach past the data but never cut it: -1.96 to 1.96 becomes -2 to 2.
    EXPECT_LE(axis.lo, std::min(c.lo, c.hi));
    EXPECT_GE(axis.hi, std::max(c.lo, c.hi));
    EXPECT_EQ(axis.x(axis.lo - 1.0, 10.0, 100.0), 10.0);  // clamped to the plot
    // The arguments are the value, the left edge and the width, so the upper end falls at 10 + 100
    // = 110.
    EXPECT_EQ(axis.x(axis.hi, 10.0, 100.0), 110.0);
  }
}

TEST(ForestPlot, IsOneSelfContainedSvgDocument) {
  const std::string svg = plot(testing::sampleResults());
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_EQ(count(svg, "http"), 1u);  // the SVG namespace, nothing else
  for (const char* external : {"<script", "href", "<image", "url(", "@import"}) {
    EXPECT_THAT(svg, Not(HasSubstr(external)));
  }
  EXPECT_THAT(svg, HasSubstr(">Pongo&lt;&amp;&gt;</text>"));
  EXPECT_THAT(svg, Not(HasSubstr("\x01")));
  expectFiniteGeometry(svg);
}

TEST(ForestPlot, DrawsEveryStudyAndFourDiamondsPerGroupAndOverall) {
  const std::string svg = plot(testing::sampleResults());
  EXPECT_EQ(count(svg, "<g><title>"), 5u);
  // Three groups and all studies, each with four styled diamonds; four more in the legend.
  EXPECT_EQ(count(svg, "stroke-width=\"1.5\""), 4u * 4 + 4);
  for (const char* label :
       {">Group 1 (n = 2 species)<", ">Group 2 (n = 2 species)<", ">Group 12 (n = 1 species)<",
        ">All studies (k = 5 species)<", ">Random, phylogenetic<"}) {
    EXPECT_THAT(svg, HasSubstr(label));
  }
}

// Arrowheads are the polygons that are not diamonds (every diamond has a 1.5 outline).
std::size_t arrowheads(const std::string& svg) {
  std::size_t n = 0;
  std::istringstream lines(svg);
  for (std::string line; std::getline(lines, line);) {
    // The comparison adds 0 or 1 per line, so a polygon is counted only if it starts its line and
    // carries its outline width there.
    n += line.rfind("<polygon", 0) == 0 && line.find("stroke-width=\"1.5\"") == std::string::npos;
  }
  return n;
}

TEST(ForestPlot, ClampsAWhiskerThatRunsOffTheAxisUnderArrowheads) {
  EXPECT_EQ(arrowheads(plot(testing::sampleResults())), 0u);
  struct Case {
    const char* what;
    double variance;
  };
  // Everything else lies within ±1, so a whisker of ±39 or more is cut at both edges.
  const Case kCases[] = {{"wide", 400.0}, {"infinite", std::numeric_limits<double>::infinity()}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RunResults r = testing::sampleResults();
    r.studies[1].variance = c.variance;
    const std::string svg = plot(r);
    EXPECT_EQ(arrowheads(svg), 2u);
    expectFiniteGeometry(svg);
  }
}

TEST(ForestPlot, WhiskersAloneSetTheRangeWhenAllElseIsZero) {
  RunResults r;
  // The variance of 1 gives a whisker of ±1.96 and that of 0.25 only ±0.98, so the wider one
  // decides the axis, which is rounded out to ±2.
  r.studies = {{"a", 0.0, 0.25, "1"}, {"b", 0.0, 1.0, "1"}};
  const std::string svg = plot(r);
  EXPECT_EQ(arrowheads(svg), 0u);
  EXPECT_THAT(svg, HasSubstr(">-2</text>"));  // the axis reaches the widest whisker, ±1.96
  EXPECT_THAT(svg, HasSubstr(">2</text>"));
}

TEST(ForestPlot, DegenerateFiguresStillGiveFiniteGeometry) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<void(RunResults&)> change;
  };
  // Each case spoils a fresh copy of the sample results, so the changes do not add up. The drawing
  // must still be complete and hold only finite coordinates, whatever it leaves out.
  const Case kCases[] = {
      {"no studies", [](RunResults& r) { r.studies.clear(); }},
      {"zero-width range",
       [](RunResults& r) {
         // Starting from empty results removes the pooled rows as well; otherwise their means
         // would give the axis a width.
         r = RunResults{};
         r.studies = {{"a", 0.0, 0.0, "1"}, {"b", 0.0, 0.0, "1"}};
       }},
      {"identical non-zero effects",
       [](RunResults& r) {
         for (StudyRow& s : r.studies) {
           s.effectSize = 2.5;
           s.variance = 0.0;
         }
       }},
      {"effect not a number", [nan](RunResults& r) { r.studies[0].effectSize = nan; }},
      {"infinite effect", [inf](RunResults& r) { r.studies[0].effectSize = inf; }},
      {"negative variance", [](RunResults& r) { r.studies[1].variance = -1.0; }},
      {"infinite variance", [inf](RunResults& r) { r.studies[2].variance = inf; }},
      {"absurd magnitudes",
       [](RunResults& r) {
         // Both values are finite, but squaring either would overflow a double.
         r.studies[0].effectSize = 1e300;
         r.studies[1].effectSize = -1e300;
       }},
      {"tiny magnitudes",
       [](RunResults& r) {
         for (StudyRow& s : r.studies) {
           s.effectSize *= 1e-12;
           // A variance scales with the square of its effect, so 1e-24 goes with 1e-12 and the
           // whiskers shrink in proportion.
           s.variance *= 1e-24;
         }
         // Pooled figures of ordinary size would set the axis range and hide the tiny one under
         // test.
         r.traditional = r.phylogenetic = AnalysisResult{};
       }},
      {"pooled figures not numbers",
       [nan, inf](RunResults& r) {
         r.traditional.fixedAll.estimate.mean = nan;
         r.phylogenetic.randomAll.estimate.variance = inf;
         r.traditional.randomGroups[0].estimate.variance = nan;
       }},
      {"pooled rows of unknown groups", [](RunResults& r) { r.traditional.fixedGroups.clear(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RunResults r = testing::sampleResults();
    c.change(r);
    const std::string svg = plot(r);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    expectFiniteGeometry(svg);
  }
}

// The name column's texts of the synthetic studies as (baseline, font size), top to bottom.
std::vector<std::pair<double, double>> studyNames(const std::string& svg) {
  std::vector<std::pair<double, double>> names;
  double font = 0.0;
  // Visits every tag in document order, closing tags included, and remembers the font size of the
  // latest end-anchored group, since the names inherit it instead of carrying their own.
  for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
    const std::string element = svg.substr(at, svg.find('>', at) - at);
    const std::size_t size = element.find("font-size=\"");
    if (element.rfind("<g text-anchor=\"end\"", 0) == 0 && size != std::string::npos) {
      // 11 is the length of the searched text up to and including the opening quote; the 4 for the
      // baseline below is counted the same way.
      font = std::stod(element.substr(size + 11));
    }
    const std::size_t close = svg.find("</text>", at);
    // Only texts with the synthetic studies' name pattern and no anchor of their own belong to the
    // name column; other texts that mention a study are passed over.
    if (element.rfind("<text", 0) == 0 &&
        svg.substr(at, close - at).find("_species_") != std::string::npos &&
        svg.substr(at, close - at).find("text-anchor") == std::string::npos) {
      names.emplace_back(std::stod(element.substr(element.find(" y=\"") + 4)), font);
    }
  }
  return names;
}

// Rows 5 px apart under 10 px names left every other study unnamed.
TEST(ForestPlot, NamesEveryStudyOnRowsAtLeastItsNameApart) {
  for (std::size_t studies : {341u, 1000u}) {
    SCOPED_TRACE(studies);
    const std::string svg = plot(testing::manyStudies(studies, studies / 100));
    EXPECT_EQ(count(svg, "<g><title>"), studies);
    const std::vector<std::pair<double, double>> names = studyNames(svg);
    // Checked before the distances, because leaving names out would make the remaining ones pass
    // easily.
    ASSERT_EQ(names.size(), studies);
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (names[i].first > names[i - 1].first) {  // the next group starts lower still
        EXPECT_GE(names[i].first - names[i - 1].first, names[i].second) << i;
      }
    }
  }
}

// Section D's overall mean with its prediction interval, fitted to `effects` effects.
MultilevelResult overallMean(std::size_t effects) {
  MultilevelResult m;
  m.effects = effects;
  // The figures agree with one another: 0.37 ± 1.96 × 0.13 is about 0.12 and 0.62, and 0.37 / 0.13
  // is about 2.8.
  m.coefficients = {{"overall mean", "", effects, 0.37, 0.13, 0.12, 0.62, 2.8, 0.005}};
  m.predictionLower = -0.4;
  m.predictionUpper = 1.1;
  return m;
}

TEST(ForestPlot, SaysWhatEachRowCounts) {
  RunResults r = testing::sampleResults();
  r.multilevel = overallMean(1828);
  const std::string svg = plot(r);
  // Pooled rows count species while the multilevel row counts effects, of which a species can have
  // several, so each label must name its unit. Thousands are set apart in the larger number.
  EXPECT_THAT(svg, HasSubstr(">All studies (k = 5 species)<"));
  EXPECT_THAT(svg, HasSubstr(">Group 1 (n = 2 species)<"));
  EXPECT_THAT(svg, HasSubstr(">Multilevel, k = 1 828 effects<"));
  EXPECT_THAT(svg, HasSubstr(">Multilevel, phylogenetic (section D)"));
}

// The moderators' model has slopes and contrasts, no pooled mean: no row, so no legend entry.
TEST(ForestPlot, ShowsSectionDInTheLegendOnlyWithItsRow) {
  RunResults r = testing::sampleResults();
  r.multilevel = overallMean(1828);
  // The only difference from the results of the test before, so this flag alone removes the row
  // and its legend entry and brings in the note.
  r.multilevel->moderated = true;
  const std::string svg = plot(r);
  EXPECT_THAT(svg, Not(HasSubstr(">Multilevel")));
  EXPECT_THAT(svg, HasSubstr("section D&apos;s model with moderators is in the report"));
}

TEST(ForestPlot, TitleNamesTheDataFileWithoutItsFolders) {
  RunResults r = testing::sampleResults();
  // Folders are cut from both paths, as a figure that is passed on should not reveal where its
  // data lay.
  r.dataFile = "/home/someone/meta/data.csv";
  r.treeFile = "/home/someone/meta/tree.nwk";
  std::string svg = plot(r);
  EXPECT_THAT(svg, HasSubstr("<title>Forest plot: data.csv</title>"));
  EXPECT_THAT(svg, HasSubstr("; tree tree.nwk;"));
  EXPECT_THAT(svg, Not(HasSubstr("/home")));
  // A title that is set replaces the one made from the file name, and it is escaped like other
  // text.
  r.plotTitle = "Figure 2 <draft>";
  EXPECT_THAT(plot(r), HasSubstr("<title>Figure 2 &lt;draft&gt;</title>"));
}

// Section E's pooled rows as a run over trees gives them: the report writes "(-,-)" with df
// 0.00 and, for the group under one df, bounds of ±4e100.
TEST(ForestPlot, DrawsAPointAloneWhereTheIntervalOverTreesIsUndefined) {
  const double nan = std::nan("");
  RunResults r = testing::sampleResults();
  auto sample = std::make_shared<SampleResults>();
  auto rubin = [](double mean, double df, double lower, double upper) {
    RubinPooled p;
    p.mean = mean;
    p.df = df;
    p.lower = lower;
    p.upper = upper;
    p.totalVariance = 0.03;
    p.fmi = 1.0;
    return p;
  };
  // An interval can be undefined in two ways: here the bounds are not numbers, and in the fixed
  // group rows below they are finite but absurd, with 0.01 df. A test for finite bounds alone
  // would miss the second. The random rows have ordinary intervals and must keep their diamonds.
  sample->pooled.fixedAll = {"", 5, rubin(0.37, 0.0, nan, nan)};
  sample->pooled.randomAll = {"", 5, rubin(0.32, 166.4, 0.25, 0.38)};
  for (const PooledRow& g : r.phylogenetic.fixedGroups) {
    sample->pooled.fixedGroups.push_back({g.label, g.count, rubin(0.34, 0.01, -4e100, 4e100)});
    sample->pooled.randomGroups.push_back({g.label, g.count, rubin(0.3, 65.8, 0.18, 0.41)});
  }
  r.sample = sample;
  const std::string svg = plot(r);
  // The overall fixed row and one row per group: with the sample's three groups, 1 + 3 = 4 points,
  // and a fifth circle in the note.
  const std::size_t undefinedRows = 1 + r.phylogenetic.fixedGroups.size();
  EXPECT_EQ(count(svg, "<circle"), undefinedRows + 1);  // and the note's sample
  EXPECT_EQ(count(svg, " [undefined]<"), undefinedRows);
  EXPECT_EQ(arrowheads(svg), 0u);
  EXPECT_THAT(svg, Not(HasSubstr("e+100")));  // the axis spans the data, not the bounds
  EXPECT_THAT(svg, HasSubstr("the 95% interval over trees is undefined"));
  EXPECT_THAT(svg, HasSubstr("fraction of missing information \u2248 1"));
  expectFiniteGeometry(svg);
  // Without a sample of trees there are no such points, so neither the rows nor the note may draw
  // a circle.
  EXPECT_THAT(plot(testing::sampleResults()), Not(HasSubstr("<circle")));
}

}  // namespace
}  // namespace sylvara
