#include "outputs/orchard_plot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "driver/section_d.h"
#include "driver/section_d_moderators.h"
#include "driver/study_table.h"
#include "phylogeny/nexus_reader.h"
#include "stats/constants.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// Section D on the Moura et al. fixture with `moderators`, as a run hands it to the plots.
RunResults mouraRun(const std::vector<std::string>& moderators) {
  const StudyTable table = readStudyTable(kData + "/multilevel_moura_moderators.csv");
  const PhyloTree tree = readTreeFile(kData + "/multilevel_moura_tree.nwk").tree;
  ModeratorRequest request;
  request.moderators = moderators;
  checkModeratorRequest(table, request, "moura.csv");
  MultilevelOptions options;
  options.intervals = false;
  options.phylogenyTest = false;
  const SectionDFit fit = fitModeratedSectionD(tree, table, "moura.csv", options, request);
  RunResults r;
  r.dataFile = kData + "/multilevel_moura_moderators.csv";
  r.multilevel = fit.result;
  r.multilevelPoints = sectionDPoints(fit, options, table);
  return r;
}

struct Level {
  const char* label;
  double mean;  // metafor's predict(): pred, se, and (pi.ub − pred)/qnorm(0.975)
  double se;
  double predictionSd;
};

struct Case {
  std::vector<std::string> moderators;
  std::vector<Level> levels;
  const char* subtitle;
};

// tests/oracle/orchard_plot_oracle.R. The plot showed the refit without moderators whatever
// --mods named, and said nothing of it.
TEST(OrchardPlot, DrawsEachLevelOfTheFirstCategoricalModeratorAsTheFitPredictsIt) {
  const std::vector<Case> kCases = {
      {{"dimensions"},
       {{"bi", 0.47882135587081, 0.162264103648843, 0.411952652104085},
        {"dimensionless", 0.316542774268211, 0.138665823004745, 0.40324131573068},
        {"multi", 0.929941378625335, 0.245643569950118, 0.451349212584298},
        {"tri", 0.305702552263634, 0.153587655070825, 0.408612917114451},
        {"uni", 0.372141165776133, 0.132977011714334, 0.401320612337693}},
       "Model: section D with the moderator dimensions: a row per level"},
      {{"dimensions", "field"},
       {{"bi", 0.413463556986272, 0.165995722927302, 0.415244230679281},
        {"dimensionless", 0.252262919667532, 0.142970007213099, 0.406587769177559},
        {"multi", 0.866312783924046, 0.247262198869476, 0.453885212440369},
        {"tri", 0.248440506433401, 0.156926673087239, 0.411702771193612},
        {"uni", 0.308174466611475, 0.137429227116106, 0.404672686931056}},
       "Held: field at its reference level \"no\"."},
      {{"year", "dimensions"},
       {{"bi", 0.476870970304688, 0.162548129270267, 0.412320647375468},
        {"dimensionless", 0.312224205912803, 0.139134845359823, 0.40366437434602},
        {"multi", 0.921849950574236, 0.246683185130922, 0.452149329037652},
        {"tri", 0.302737419144979, 0.153935501120429, 0.409001907609316},
        {"uni", 0.369631290504111, 0.133340577975098, 0.401704034903304}},
       "Held: year at its mean 1992.89."},
      {{"year"},
       {{"Overall", 0.368165850793084, 0.1300448513301, 0.396743828537739}},
       "Model: section D refitted without its moderators (year), its overall mean"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.moderators.back());
    const RunResults r = mouraRun(c.moderators);
    const OrchardModel m = orchardModel(r);
    std::string subtitle;
    for (const std::string& line : m.subtitle) {
      subtitle += line + "\n";
    }
    EXPECT_THAT(subtitle, HasSubstr(c.subtitle));
    ASSERT_EQ(m.rows.size(), c.levels.size());
    ASSERT_EQ(m.rowOfEffect.size(), r.multilevelPoints->effects.size());
    std::size_t effects = 0;
    for (std::size_t g = 0; g < c.levels.size(); ++g) {
      const OrchardRow& row = m.rows[g];
      const Level& expected = c.levels[g];
      SCOPED_TRACE(expected.label);
      EXPECT_EQ(row.label, expected.label);
      EXPECT_NEAR(row.mean, expected.mean, 1e-5 * std::fabs(expected.mean));
      EXPECT_NEAR(row.se, expected.se, 1e-5 * expected.se);
      const double predictionSd = (row.predictionUpper - row.mean) / kNormal975;
      EXPECT_NEAR(predictionSd, expected.predictionSd, 1e-5 * expected.predictionSd);
      EXPECT_DOUBLE_EQ(row.upper - row.mean, kNormal975 * row.se);
      EXPECT_DOUBLE_EQ(row.mean - row.predictionLower, kNormal975 * predictionSd);
      effects += row.effects;
    }
    EXPECT_EQ(effects, m.rowOfEffect.size());
  }
}

double attribute(const std::string& element, const std::string& name) {
  const std::size_t at = element.find(" " + name + "=\"");
  return std::stod(element.substr(at + name.size() + 3));
}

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

// A level's prediction interval wider than every effect (one effect each at 0.1 and 0.2, a
// level mean of 3 with SE 1): the axis holds it, so no bar ends on the frame at a clamped value.
TEST(OrchardPlot, HoldsEveryIntervalAndNamesTheModelAndLevelsItDraws) {
  RunResults r;
  r.dataFile = "/data/two.csv";
  SectionDPoints p;
  // Three effects: two coefficients leave the variances one residual degree of freedom.
  p.effects = {0.1, 0.2, 0.2};
  p.variances = {0.01, 0.04, 0.04};
  p.group = {0, 0, 0};
  p.study = {0, 1, 1};
  p.residuals = {0.0, 0.0, 0.0};
  std::vector<ModeratorColumn> columns = {{"habitat", {"wet", "dry", "dry"}, false}};
  p.design = moderatorDesign(columns, 3);
  p.referenceLevels = {"dry"};
  MultilevelResult fit;
  fit.coefficients = {{"intercept", "intercept", 2, 0.2, 0.1, 0, 0, 0, 1},
                      {"habitat=wet", "habitat=wet", 2, 2.8, 1.0, 0, 0, 0, 1}};
  fit.betaCovariance = {0.01, -0.01, -0.01, 1.01};  // Var(β₀ + β₁) = 1
  fit.sigma2 = {0.5, 0.5, 0.0, 0.0};
  r.multilevel = fit;
  r.multilevelPoints = p;
  std::ostringstream out;
  writeOrchardPlot(out, r);
  const std::string svg = out.str();
  EXPECT_THAT(svg, HasSubstr("<title>Orchard plot: two.csv</title>"));
  EXPECT_THAT(svg, HasSubstr("Model: section D with the moderator habitat: a row per level"));
  EXPECT_THAT(svg, HasSubstr(">dry<"));
  EXPECT_THAT(svg, HasSubstr(">wet<"));
  EXPECT_THAT(svg, HasSubstr(">k = 1, 1 study<"));

  // Value to pixel: the same scale for every bar and point, so none was clamped to the frame.
  const std::vector<std::string> bars = elements(svg, "<line");
  const std::vector<std::string> circles = elements(svg, "<circle");
  ASSERT_EQ(circles.size(), 5u);  // three effects, two level means
  const OrchardModel m = orchardModel(r);
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_DOUBLE_EQ(m.rows[1].mean, 3.0);
  EXPECT_DOUBLE_EQ(m.rows[1].se, 1.0);
  const double scale =
      (attribute(circles[4], "cx") - attribute(circles[0], "cx")) / (m.rows[1].mean - p.effects[0]);
  for (const OrchardRow& row : m.rows) {
    bool found = false;
    for (const std::string& bar : bars) {
      const double x1 = attribute(bar, "x1");
      const double x2 = attribute(bar, "x2");
      if (std::fabs((x2 - x1) - scale * (row.predictionUpper - row.predictionLower)) < 0.02) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << row.label << ": no prediction bar at the plot's scale";
  }
}

// With a categorical scale moderator that is also the drawn one, each row's prediction interval
// takes that level's own observation variance exp(γ₀ + γⱼ), not the baseline's.
TEST(OrchardPlot, LocationScaleRowsTakeTheirOwnObservationVariance) {
  const std::string dataFile = kData + "/multilevel_scale_data.csv";
  const StudyTable table = readStudyTable(dataFile);
  const PhyloTree tree = readTreeFile(kData + "/multilevel_nested_tree.nwk").tree;
  ModeratorRequest request;
  request.moderators = {"habitat"};
  request.scale = {"habitat"};
  request.factors = {"habitat"};
  checkModeratorRequest(table, request, "scale.csv");
  MultilevelOptions options;
  options.intervals = false;
  options.phylogenyTest = false;
  const SectionDFit fit = fitModeratedSectionD(tree, table, "scale.csv", options, request);
  RunResults r;
  r.dataFile = dataFile;
  r.multilevel = fit.result;
  r.multilevelPoints = sectionDPoints(fit, options, table);
  const OrchardModel m = orchardModel(r);
  ASSERT_EQ(m.rows.size(), 2u);
  ASSERT_TRUE(fit.result.scale);
  const std::vector<ScaleCoefficient>& gamma = fit.result.scale->coefficients;
  const double own[] = {std::exp(gamma[0].estimate),
                        std::exp(gamma[0].estimate + gamma[1].estimate)};
  double others = 0.0;
  for (std::size_t l = 0; l < kObservationLevel; ++l) {
    others += fit.result.sigma2[l];
  }
  for (std::size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(m.rows[g].label);
    ASSERT_TRUE(m.rows[g].observationVariance);
    EXPECT_NEAR(*m.rows[g].observationVariance, own[g], 1e-9 * own[g]);
    const double half = kNormal975 * std::sqrt(m.rows[g].se * m.rows[g].se + others + own[g]);
    EXPECT_NEAR(m.rows[g].predictionUpper - m.rows[g].mean, half, 1e-12);
  }
  EXPECT_THAT(m.subtitle.back(), HasSubstr("its own observation variance"));
}

}  // namespace
}  // namespace sylvara
