/*
 * Compares printed report tables with expected text as exact strings, so a moved column or a
 * changed rounding fails the test. The section A table goes from fixture records through the
 * analysis and a string-backed console, and the model comparison is printed from figures set by
 * hand.
 */
#include "driver/report_tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/console.h"
#include "meta/traditional_analysis.h"

namespace sylvara {
namespace {

// Binary mode keeps the bytes as stored, which a byte-for-byte comparison needs. A file that
// cannot be opened reads as an empty string.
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
  // The loop ends at the first record that does not parse as two numbers and a word. The three
  // vectors stay the same length because a record is added only when whole.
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
  // The last figure is wider than its column: 1234567.891 is rounded to 1234567.89, not cut, and
  // runs two characters past where 0.00 ends below it.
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

}  // namespace
}  // namespace sylvara
