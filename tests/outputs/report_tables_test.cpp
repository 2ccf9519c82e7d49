#include "outputs/report_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "meta/traditional_analysis.h"
#include "outputs/format/console.h"
#include "outputs/sample_tables.h"
#include "outputs/section_d_bias_tables.h"
#include "outputs/section_d_tables.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sizes a column must hold: ordinary, wide, past the column, undefined, tiny.
const double kSizes[] = {1.0,
                         1e3,
                         1e5,
                         1e8,
                         std::nan(""),
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         1e-6};

// The line of `text` that starts with `start`; empty when none does.
std::string lineStarting(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, start.size(), start) == 0) {
      return line;
    }
  }
  return "";
}

// Whether `line` has a right-aligned figure ending at column `end`, with a blank before it
// that starts at `begin` or later.
bool figureEndsAt(const std::string& line, std::size_t begin, std::size_t end) {
  return line.size() >= end && line[end - 1] != ' ' && line[begin] == ' ' &&
         (line.size() == end || line[end] == ' ');
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Section A's tables for "effect variance group" records, printed as the report prints them.
std::string sectionATables(const std::string& fixture) {
  std::istringstream records(readFile(fixture));
  std::vector<double> effects;
  std::vector<double> variances;
  std::vector<std::string> codes;
  double y = 0;
  double v = 0;
  std::string code;
  while (records >> y >> v >> code) {
    effects.push_back(y);
    variances.push_back(v);
    codes.push_back(code);
  }
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kCp437);
  printTraditionalTables(console, traditionalMetaAnalysis(effects, variances, codes), true);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

// The expected text comes from tests/oracle/report_oracle.py, an independent computation of
// every figure (closed forms; chi-square tails through erfc) and of the layout.
TEST(ReportTables, SectionAMatchesTheIndependentComputationByteForByte) {
  EXPECT_EQ(sectionATables(std::string(SYLVARA_TEST_DATA_DIR) + "/driver_section_a.txt"),
            readFile(std::string(SYLVARA_EXPECTED_DIR) + "/driver_section_a.txt"));
}

TEST(ReportTables, DashRulesAndModelComparisonLayout) {
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kCp437);
  ModelComparison comparison;
  comparison.traditional = {30.38, 31.5, -24.69, 1234567.891};
  comparison.phylogenetic = {32.38, 33.5, 24.69, 0.0};
  printModelComparison(console, comparison, false);
  const std::string r70 = "  " + std::string(70, '-') + "\n";
  EXPECT_EQ(out.str(),
            "  TABLE 1. Summary of model fit.\n" + r70 +
                "    Meta-analysis                         AIC           -2(likelihood)\n" +
                std::string(35, ' ') + std::string(18, '-') + "  " + std::string(17, '-') + "\n" +
                "                 " + "                   fixed    random" + "     " +
                "fixed    random\n" + r70 +
                "    Traditional                     30.38    31.50     -24.69 1234567.89\n"
                "    Phylogenetically-independent    32.38    33.50      24.69     0.00\n" +
                r70 + "  Note. Lowest AIC is best fit.\n\n");
}

// Pins section C for a model that fits exactly (all effects equal, every group a single
// study): it printed "-inf -inf -nan -nan" above "Lowest AIC is best fit", so −∞ seemed to win.
TEST(ReportTables, UndefinedModelFiguresAreDashesWithANoticeSayingWhy) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* what;
    ModelFit traditional;
    ModelFit phylogenetic;
    const char* rows;
    const char* notices;
  };
  const Case kCases[] = {
      {"all effects equal",
       {-inf, -inf, nan, nan},
       {-inf, -inf, nan, nan},
       "    Traditional                         -        -          -        -\n"
       "    Phylogenetically-independent        -        -          -        -\n",
       "ERROR: section C: the traditional model fits the data exactly (within-groups Q = 0), "
       "so its AIC and likelihood are undefined ACTION: Shown as \"-\"\n"
       "ERROR: section C: the phylogenetically-independent model fits the data exactly "
       "(within-groups Q = 0), so its AIC and likelihood are undefined ACTION: Shown as \"-\"\n"},
      {"every group a single study",
       {-inf, -inf, 1.76, 1.76},
       {32.38, 33.5, 24.69, 0.0},
       "    Traditional                         -        -       1.76     1.76\n"
       "    Phylogenetically-independent    32.38    33.50      24.69     0.00\n",
       "ERROR: section C: the traditional model fits the data exactly (within-groups Q = 0), "
       "so its AIC is undefined ACTION: Shown as \"-\"\n"},
      {"not a number",
       {30.38, 31.5, -24.69, 1.0},
       {nan, 33.5, 24.69, inf},
       "    Traditional                     30.38    31.50     -24.69     1.00\n"
       "    Phylogenetically-independent        -    33.50      24.69        -\n",
       "ERROR: section C: the phylogenetically-independent model's AIC and likelihood are not "
       "finite numbers ACTION: Shown as \"-\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    std::ostringstream err;
    Console console(out, err, Charset::kCp437);
    printModelComparison(console, {c.traditional, c.phylogenetic}, false);
    const std::string r70 = "  " + std::string(70, '-') + "\n";
    EXPECT_THAT(out.str(), HasSubstr(r70 + c.rows + r70 + "  Note. Lowest AIC is best fit.\n"));
    EXPECT_EQ(err.str(), c.notices);
  }
}

// Section A's figures for two groups of two studies each.
AnalysisResult twoGroups() {
  return traditionalMetaAnalysis({0.5, 0.7, 0.1, 0.9}, {0.1, 0.2, 0.1, 0.3}, {"1", "1", "2", "2"});
}

std::string tables(const AnalysisResult& r, Charset charset = Charset::kCp437) {
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, charset);
  printTraditionalTables(console, r, true);
  return out.str();
}

// Pins the tables broken by variances of 1e-300: Q values of 300 digits ran off the page.
TEST(ReportTables, HugeFiguresTakeExponentFormInTheirColumns) {
  AnalysisResult r = twoGroups();
  r.between.q = 5.0196e298;
  r.within.q = 1.7333e299;
  r.groups[0].test.q = 1.3333e298;
  r.total = 2.2353e299;
  r.fixedAll.estimate.zSquared = 5.5147e299;
  r.tau2 = 1e300;
  const std::string text = tables(r);
  EXPECT_THAT(text, HasSubstr("\n    Between groups   5.0e+298    1  "));
  EXPECT_THAT(text, HasSubstr("\n    Within groups    1.7e+299    2  "));
  EXPECT_THAT(text, HasSubstr("\n      Within group 1 1.3e+298    1  "));
  EXPECT_THAT(text, HasSubstr("\n    Total            2.2e+299\n"));
  EXPECT_THAT(text, HasSubstr(")  6e+299    1   "));
  EXPECT_THAT(text, HasSubstr("(between-study \xE5\xFD=1.0e+300)"));
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

// Pins a terminal-control byte in a group label reaching the console raw.
TEST(ReportTables, ControlBytesInLabelsAreEscaped) {
  AnalysisResult r = twoGroups();
  r.groups[0].label = "\x1b#8";
  r.fixedGroups[0].label = "\x1b#8";
  const std::string text = tables(r);
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, HasSubstr("      Within group \\x1b#8"));
  EXPECT_THAT(text, HasSubstr("      Group \\x1b#8"));
}

// Pins the Greek letters that vanished from the headings on a terminal whose locale is not
// UTF-8: the plain-letter form keeps every column where it is.
TEST(ReportTables, PlainLettersStandInForGreekInAscii) {
  const std::string ascii = tables(twoGroups(), Charset::kAscii);
  const std::string cp437 = tables(twoGroups(), Charset::kCp437);
  EXPECT_THAT(ascii,
              HasSubstr("TABLE 2. Summary of pooled effect sizes (d) and variances (s2).\n"));
  EXPECT_THAT(ascii, HasSubstr("    Group          k      d       s2         95%CI          Z"));
  EXPECT_THAT(ascii, HasSubstr("Random-effects (between-study s2="));
  EXPECT_EQ(ascii.size(), cp437.size());
  for (const char c : ascii) {
    EXPECT_GT(static_cast<signed char>(c), 0) << "not ASCII";
  }
}

// Pins a Q of 10^5 and more that pushed section B's TABLE 1 a column right, onto its label.
TEST(ReportTables, HeterogeneityColumnsHoldAtEverySize) {
  for (const double x : kSizes) {
    SCOPED_TRACE(x);
    AnalysisResult r = twoGroups();
    r.between.q = r.within.q = r.groups[0].test.q = r.total = x;
    std::ostringstream out;
    std::ostringstream err;
    Console console(out, err, Charset::kCp437);
    printPhylogeneticTables(console, r, true);
    for (const char* row :
         {"    Between groups", "    Within groups", "      Within group 1", "    Total"}) {
      SCOPED_TRACE(row);
      const std::string line = lineStarting(out.str(), row);
      EXPECT_TRUE(figureEndsAt(line, 20, 29)) << line;
    }
    EXPECT_EQ(lineStarting(out.str(), "    Total").size(), 29u);
    EXPECT_THAT(lineStarting(out.str(), "    Within groups"), HasSubstr("    2  0."));
  }
}

// Section E with every figure set to x, and the intervals (-x, x) on a df of x.
std::string sectionE(double x) {
  const RubinPooled rubin{x, x, x, x, x, x, x, -x, x};
  const Spread spread{x, x, x, x};
  PooledSample p;
  p.trees = 20;
  p.fixedAll = {"", 231, rubin};
  p.fixedGroups = {{"2", 77, rubin}};
  p.randomAll = {"", 231, rubin};
  p.between = p.within = p.total = p.randomBetween = spread;
  p.aicFixed = p.aicRandom = p.devianceFixed = p.devianceRandom = spread;
  p.groups = {{"2", spread}};
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kCp437);
  printSectionE(console, p, true);
  return out.str();
}

// Pins section E's rows whose interval "(-,-)" or "(-4e+100,4.0e+100)" moved df, B and FMI,
// and TABLE 2's figures of seven digits that touched each other.
TEST(SampleTables, ColumnsHoldAtEverySize) {
  for (const double x : kSizes) {
    SCOPED_TRACE(x);
    const std::string text = sectionE(x);
    for (const char* row : {"    All studies", "      Group 2"}) {
      SCOPED_TRACE(row);
      const std::string line = lineStarting(text, row);
      EXPECT_EQ(line.size(), 80u) << line;
      for (const auto& [begin, end] : {std::pair{29, 38}, {38, 55}, {55, 64}, {64, 73}, {73, 80}}) {
        EXPECT_TRUE(figureEndsAt(line, begin, end)) << line << " at " << end;
      }
    }
    for (const char* row : {"    Q within groups", "      Q within group 2", "    AIC, fixed"}) {
      SCOPED_TRACE(row);
      const std::string line = lineStarting(text, row);
      for (const int end : {40, 50, 60, 70}) {
        EXPECT_TRUE(figureEndsAt(line, end - 10, end)) << line << " at " << end;
      }
    }
  }
}

// Pins the Lim et al. fixed-effects rows: a Barnard-Rubin df below 1 gave "(-,-)" or
// "(-4e+100,4.0e+100)" with no word on why.
TEST(SampleTables, AnIntervalOnADfBelowOneIsUndefinedWithANote) {
  const std::string defined = sectionE(1.0);
  EXPECT_THAT(defined, Not(HasSubstr("undefined")));
  RubinPooled rubin{0.372, 0.0013, 0.0258, 0.0271, 0.0017, 3000.0, 1.0, -4e100, 4e100};
  PooledSample p;
  p.trees = 20;
  p.fixedAll = {"", 231, rubin};
  p.randomAll = {"", 231, {0.317, 0.001, 0.0001, 0.0011, 166.41, 0.1, 0.144, 0.253, 0.381}};
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kCp437);
  printSectionE(console, p, true);
  EXPECT_THAT(out.str(), HasSubstr("    All studies  231    0.372   0.0271                - "
                                   "    0.00   0.0258  1.000\n"));
  EXPECT_THAT(out.str(), HasSubstr("    All studies  231    0.317   0.0011    (0.253,0.381)   "
                                   "166.41   0.0001  0.144\n"));
  EXPECT_THAT(out.str(), HasSubstr("FMI the fraction of missing information.\n  95%CI \"-\" "
                                   "undefined: the trees disagree far more than each tree's SE "
                                   "(FMI ~ 1).\n\n"));
}

std::string multilevelTables(const MultilevelResult& r) {
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kCp437);
  printMultilevelTables(console, r, true);
  return out.str();
}

// Pins section D's fixed effects of 1e-6 printed "0.000 0.0000 (-0.000,0.000)", and figures
// that ran past their columns.
TEST(SectionDTables, ColumnsHoldAtEverySizeAndSmallEstimatesAreNotZero) {
  for (const double x : kSizes) {
    SCOPED_TRACE(x);
    MultilevelResult r;
    r.components = {{kPhylogenyLevel, "phylogeny", x, 0.0, x, 10, 0.5}};
    r.coefficients = {{"overall mean", "", 10, x, x, -x, x, x, 0.5}};
    r.qe = r.logLik = r.aic = x;
    const std::string text = multilevelTables(r);
    const std::string coefficient = lineStarting(text, "    Overall mean");
    for (const auto& [begin, end] : {std::pair{22, 32}, {32, 42}, {42, 61}, {61, 70}}) {
      EXPECT_TRUE(figureEndsAt(coefficient, begin, end)) << coefficient << " at " << end;
    }
    const std::string component = lineStarting(text, "    Phylogeny");
    EXPECT_TRUE(figureEndsAt(component, 16, 26)) << component;
    EXPECT_TRUE(figureEndsAt(lineStarting(text, "    AIC "), 40, 52));
    EXPECT_TRUE(figureEndsAt(lineStarting(text, "    Residual heterogeneity"), 40, 52));
  }
  MultilevelResult r;
  r.coefficients = {{"overall mean", "", 10, 1e-6, 2e-6, -3e-6, 5e-6, 0.5, 0.6}};
  EXPECT_THAT(
      multilevelTables(r),
      HasSubstr(
          "    Overall mean       1.000e-06 2.000e-06 (-3.0e-06,5.0e-06)     0.50  0.6000\n"));
}

// The iteration line names what found the maximum, its figures right-aligned with the others.
TEST(SectionDTables, IterationLineNamesTheFitMethod) {
  struct Case {
    FitMethod method;
    int steps;
    const char* line;
  };
  const Case kCases[] = {
      {FitMethod::kSearch, 0, "    Iterations (likelihood evaluations)          412"},
      {FitMethod::kAverageInformation, 7, "    Iterations (AI-REML steps; evaluations)   7; 412"},
      {FitMethod::kSearch, 3, "    Iterations (AI, search; evaluations)      3; 412"},
  };
  for (const Case& c : kCases) {
    MultilevelResult r;
    r.fitMethod = c.method;
    r.fitSteps = c.steps;
    r.iterations = 412;
    const std::string text = multilevelTables(r);
    EXPECT_EQ(lineStarting(text, "    Iterations"), c.line);
    EXPECT_EQ(lineStarting(text, "    AIC ").size(), std::string(c.line).size());
  }
}

// The model of evolution's lines: the test against Brownian motion with its p for λ, κ and δ,
// the difference alone for OU, which does not contain it, and no estimate when not identified.
TEST(SectionDTables, EvolutionLinesSayWhatWasEstimatedAndTested) {
  struct Case {
    EvolutionModel model;
    bool identified;
    std::vector<const char*> lines;
  };
  const Case kCases[] = {
      {EvolutionModel::kKappa,
       true,
       {"    Model of evolution: Pagel's kappa, kappa in [1e-06,3]\n",
        "      kappa = 0.1959  95% CI (profile) (1e-06,0.9415)\n",
        "      Test of kappa = 1 (Brownian motion): LRT = 4.16, p = 0.0414\n"}},
      {EvolutionModel::kOrnsteinUhlenbeck,
       true,
       {"    Model of evolution: Ornstein-Uhlenbeck, stationary root, alpha in [1e-06,3]\n",
        "      alpha = 0.1959  95% CI (profile) (1e-06,0.9415)\n",
        "      2(logLik - logLik of Brownian motion) = 4.16 (not nested: no p)\n"}},
      {EvolutionModel::kLambda,
       false,
       {"    Model of evolution: Pagel's lambda, lambda in [1e-06,3]\n",
        "      lambda not identified: the fit is Brownian motion's\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(evolutionModelName(c.model));
    MultilevelResult r;
    EvolutionSummary e;
    e.model = c.model;
    e.identified = c.identified;
    e.lowerBound = 1e-6;
    e.upperBound = 3.0;
    if (c.identified) {
      e.estimate = 0.19593;
      e.ciLower = 1e-6;
      e.ciUpper = 0.941457;
      e.lrt = 4.1589;
      if (c.model != EvolutionModel::kOrnsteinUhlenbeck) {
        e.lrtP = 0.04142;
      }
    }
    r.evolution = e;
    const std::string text = multilevelTables(r);
    for (const char* line : c.lines) {
      EXPECT_THAT(text, HasSubstr(line));
    }
  }
}

// Pins three clades printed alike as "Chroicocephalus_ridibundus_ridibundus_ott4947414, lin..."
// with their figures left-aligned under a heading that ran together, and "1 not estimable"
// without a name. The names are UTF-8, cut on character boundaries.
TEST(SectionDTables, SensitivityNamesStayDistinctAndNotEstimableRefitsAreNamed) {
  const std::string prefix = "Chroicoc\u00e9phalus_ridibundus_ridibundus_ott494";
  ASSERT_GE(prefix.size(), 40u);
  LeaveOneOut refits;
  refits.species = {{prefix + "..Larus_argentatus_ott1", 5, true, 0.36, 0.05, -0.0075, 0.01, 1},
                    {prefix + "..Larus_argentatus_ott2", 6, true, 0.37, 0.05, 1e5, -0.01, 1},
                    {prefix + "..Larus_argentatus_ott3", 7, true, 0.38, 0.05, -0.0055, 0.01, 1},
                    {"Homo_sapiens", 1, false, NAN, NAN, NAN, NAN, 1}};
  refits.cooksDistance = {0.9, 0.8, 0.7};
  const std::vector<std::string> effects = {prefix + "_sp, line 709", prefix + "_sp, line 710",
                                            prefix + "_sp, line 711"};
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kUtf8);
  printSectionDSensitivity(console, refits, effects, false);
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("    Left out                      Effects     Mean   Change "
                              "s2(phylo)   Change\n"));
  EXPECT_THAT(text, HasSubstr("    Chroicoc\u00e9pha...gentatus_ott1        5   0.3600"
                              "  -0.0075    0.0500   0.0100\n"));
  EXPECT_THAT(text, HasSubstr("_ott2        6   0.3700 1.00e+05    0.0500  -0.0100\n"));
  EXPECT_THAT(text, HasSubstr("    Homo_sapiens                        1  not estimable\n"));
  EXPECT_THAT(text, HasSubstr("\n    Not estimable: Homo_sapiens.\n"));
  for (const char* line : {"709", "710", "711"}) {
    EXPECT_THAT(text, HasSubstr("_sp, line " + std::string(line) + " "));
  }
}

// Pins a fail-safe number of 304 digits (variances of 1e-300) written in full.
TEST(SectionDTables, AHugeFailSafeNumberTakesExponentForm) {
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kCp437);
  EggerRegression egger{};
  FailSafeNumber failSafe{};
  failSafe.number = 1.2345e303;
  failSafe.z = 3.0;
  printSectionABias(console, &egger, failSafe, false);
  EXPECT_THAT(out.str(),
              HasSubstr("fail-safe number                      1.2345e+303 (Z = 3.00)\n"));
}

}  // namespace
}  // namespace sylvara
