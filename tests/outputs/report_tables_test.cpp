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

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

}  // namespace
}  // namespace sylvara
