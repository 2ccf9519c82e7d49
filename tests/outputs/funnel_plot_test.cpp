#include "outputs/funnel_plot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace sylvara {
namespace {

using ::testing::HasSubstr;

// Four effects, one of precision 400 (SE 0.0025) beside SEs of 0.1 to 0.5, under section D's
// overall mean 0.368, which differs from their fixed-effects mean (about 0.2).
RunResults fourEffects() {
  RunResults r;
  r.dataFile = "/data/moura.csv";
  SectionDPoints p;
  p.effects = {0.2, 0.5, -0.3, 1.1};
  p.variances = {0.0025 * 0.0025, 0.01, 0.09, 0.25};
  p.group = {0, 0, 0, 0};
  for (double y : p.effects) {
    p.residuals.push_back(y - 0.368);
  }
  p.groupFit.coefficients = {{"overall mean", "", 4, 0.368, 0.1, 0.17, 0.56, 3.7, 0.0002}};
  r.multilevelPoints = p;
  return r;
}

double attribute(const std::string& element, const std::string& name) {
  const std::size_t at = element.find(" " + name + "=\"");
  return std::stod(element.substr(at + name.size() + 3));
}

// The elements of `svg` that start with `open`, one per line.
std::vector<std::string> elements(const std::string& svg, const std::string& open) {
  std::vector<std::string> found;
  std::istringstream lines(svg);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(open, 0) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

// A precision axis put the region of an effect of precision 400 into a sliver a pixel wide, and
// centred it on the fixed-effects mean instead of the model drawn.
TEST(FunnelPlot, PlotsTheStandardErrorDownwardsAboutTheModelsMean) {
  std::ostringstream out;
  writeFunnelPlot(out, fourEffects());
  const std::string svg = out.str();
  EXPECT_THAT(svg, HasSubstr("<title>Funnel plot: moura.csv</title>"));
  EXPECT_THAT(svg, HasSubstr(">Standard error \u221av\u1d62<"));
  EXPECT_THAT(svg, HasSubstr("Centre of the effect sizes: 0.368, section D&apos;s overall mean."));

  // The y tick labels, right-aligned left of the panels: 0 at the top, growing downwards.
  std::vector<std::pair<double, double>> ticks;  // (y, value) of the left panel
  for (const std::string& t : elements(svg, "<text")) {
    if (t.find("text-anchor=\"end\"") != std::string::npos && attribute(t, "x") < 64.0) {
      ticks.emplace_back(attribute(t, "y"), std::stod(t.substr(t.find('>') + 1)));
    }
  }
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_EQ(ticks.front().second, 0.0);
  EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GT(ticks[i].second, ticks[i - 1].second);
  }

  // The left panel's region: apex on the centre line at the top, a foot at least a third of
  // the panel wide; the dashed centre line through the apex.
  const std::string region = elements(svg, "<polygon").front();
  std::istringstream points(region.substr(region.find("points=\"") + 8));
  std::vector<double> xs;
  std::vector<double> ys;
  for (double x = 0, y = 0; points >> x && points.ignore() && points >> y;) {
    xs.push_back(x);
    ys.push_back(y);
  }
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_LT(ys[0], ys[1]);
  EXPECT_GT(xs[2] - xs[1], 360.0 / 3);
  const std::string centre = elements(svg, "<line").at(0);
  EXPECT_THAT(centre, HasSubstr("stroke-dasharray"));
  EXPECT_EQ(attribute(centre, "x1"), xs[0]);
}

}  // namespace
}  // namespace sylvara
