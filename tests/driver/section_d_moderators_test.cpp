#include "driver/section_d_moderators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "driver/options.h"
#include "driver/section_d.h"
#include "driver/study_table.h"
#include "multilevel/multilevel_analysis.h"
#include "multilevel/multilevel_bias.h"
#include "phylogeny/group_subtrees.h"
#include "phylogeny/nexus_reader.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// tests/data/multilevel_moura_moderators_oracle.txt, from metafor's rma.mv
// (tests/oracle/multilevel_moderators_oracle.R): "<key> <values>".
std::map<std::string, std::vector<double>> readOracle(const std::string& path) {
  std::map<std::string, std::vector<double>> figures;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    double x = 0.0;
    while (words >> x) {
      figures[key].push_back(x);
    }
  }
  return figures;
}

void expectRelative(double actual, double expected, double tolerance, const std::string& what) {
  EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected)) << what;
}

struct Fitted {
  ModeratedData data;
  MultilevelResult result;
};

Fitted fit(const std::string& treeFile, const StudyTable& table, const ModeratorRequest& request) {
  const PhyloTree tree = readTreeFile(treeFile).tree;
  checkModeratorRequest(table, request, "data.csv");
  Fitted f{moderatedData(tree, table, multilevelData(tree, table, "data.csv"), request, "data.csv"),
           {}};
  MultilevelOptions options;
  options.intervals = false;
  f.result = multilevelMetaAnalysis(f.data.phylogeny, f.data.data, options);
  return f;
}

TEST(SectionDModerators, MouraDataAgreeWithAnIndependentFit) {
  const auto oracle = readOracle(kData + "/multilevel_moura_moderators_oracle.txt");
  const StudyTable table = readStudyTable(kData + "/multilevel_moura_moderators.csv");
  ModeratorRequest request;
  request.moderators = {"year", "dimensions", "field"};
  const Fitted f = fit(kData + "/multilevel_moura_tree.nwk", table, request);
  const MultilevelResult& r = f.result;
  const std::vector<double>& beta = oracle.at("mods.beta");
  const std::vector<double>& se = oracle.at("mods.se");
  ASSERT_EQ(r.coefficients.size(), beta.size());
  for (std::size_t j = 0; j < beta.size(); ++j) {
    SCOPED_TRACE(r.coefficients[j].name);
    // The two agree to about 1e-7 of each coefficient's standard error; the bound leaves room
    // for the reference's optimiser, which stops at its default tolerance.
    EXPECT_NEAR(r.coefficients[j].estimate, beta[j], 1e-5 * se[j]);
    expectRelative(r.coefficients[j].se, se[j], 1e-5, "se");
  }
  for (std::size_t l = 0; l < r.components.size(); ++l) {
    expectRelative(r.components[l].sigma2, oracle.at("mods.sigma2")[l], 1e-4, r.components[l].name);
  }
  expectRelative(*r.qm, oracle.at("mods.QM")[0], 1e-5, "Q_M");
  EXPECT_EQ(r.qmDf, static_cast<int>(oracle.at("mods.QM")[1]));
  expectRelative(r.qe, oracle.at("mods.QE")[0], 1e-10, "Q_E");
  ASSERT_EQ(r.moderatorTests.size(), 2u);
  EXPECT_EQ(r.moderatorTests[0].name, "dimensions");
  expectRelative(r.moderatorTests[0].qm, oracle.at("mods.QMdimensions")[0], 1e-5, "Q_M dims");
  ASSERT_TRUE(r.r2Marginal);
  EXPECT_GT(*r.r2Marginal, 0.0);
  EXPECT_LT(*r.r2Marginal, 1.0);

  // The multilevel Egger test beside the moderators.
  MultilevelOptions biasOptions;
  const MultilevelBias withModerators =
      multilevelBias(f.data.phylogeny, f.data.data, r, nullptr, biasOptions);
  ASSERT_TRUE(withModerators.egger);
  const double eggerModsSe = oracle.at("eggermods.se").back();
  EXPECT_NEAR(withModerators.egger->slope, oracle.at("eggermods.beta").back(), 1e-5 * eggerModsSe);
  expectRelative(withModerators.egger->se, eggerModsSe, 1e-5, "Egger se beside the moderators");

  // The bias tests on the data without moderators.
  ModeratorRequest yearOnly;
  yearOnly.year = "year";
  const Fitted plain = fit(kData + "/multilevel_moura_tree.nwk", table, yearOnly);
  MultilevelOptions options;
  const MultilevelBias bias = multilevelBias(plain.data.phylogeny, plain.data.data, plain.result,
                                             &plain.data.year, options);
  ASSERT_TRUE(bias.egger && bias.petPeese);
  const double eggerSe = oracle.at("egger.se")[1];
  EXPECT_NEAR(bias.egger->slope, oracle.at("egger.beta")[1], 1e-5 * eggerSe);
  expectRelative(bias.egger->se, eggerSe, 1e-5, "Egger se");
  EXPECT_NEAR(bias.egger->p, oracle.at("egger.p")[1], 1e-6);
  const double yearSe = oracle.at("year.se")[1];
  ASSERT_TRUE(bias.timeLag);
  EXPECT_NEAR(bias.timeLag->slope, oracle.at("year.beta")[1], 1e-5 * yearSe);
  EXPECT_NEAR(bias.timeLag->p, oracle.at("year.p")[1], 1e-6);
  const bool peese = oracle.at("egger.p")[0] < 0.05;
  EXPECT_EQ(bias.petPeese->method, peese ? "PEESE" : "PET");
  const std::vector<double>& chosen = peese ? oracle.at("peese.beta") : oracle.at("egger.beta");
  const std::vector<double>& chosenSe = peese ? oracle.at("peese.se") : oracle.at("egger.se");
  EXPECT_NEAR(bias.petPeese->estimate, chosen[0], 1e-5 * chosenSe[0]);
}

// The crossed set with a moderator column x, NA for every record of sp_3 and for line 3.
std::string crossedWithModerator(bool dropMissingRows) {
  std::ifstream file(kData + "/multilevel_crossed_data.csv");
  std::string line;
  std::getline(file, line);
  std::string text = line + ",x\n";
  int n = 0;
  while (std::getline(file, line)) {
    ++n;
    const bool missing = line.compare(0, 5, "sp_3,") == 0 || n == 2;
    if (missing && dropMissingRows) {
      continue;
    }
    text += line + "," + (missing ? std::string("NA") : std::to_string(0.1 * (n % 7))) + "\n";
  }
  return text;
}

TEST(SectionDModerators, MissingValuesAreAnErrorOrLeftOutWithTheTreePruned) {
  const std::string treeFile = kData + "/multilevel_crossed_tree.nwk";
  const StudyTable table = parseStudyTable(crossedWithModerator(false), "data.csv");
  ModeratorRequest request;
  request.moderators = {"x"};
  try {
    fit(treeFile, table, request);
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("data.csv: "));
    EXPECT_THAT(e.what(), HasSubstr("records lack a value of \"x\" (lines 3, "));
    EXPECT_THAT(e.what(), HasSubstr("--drop-missing"));
  }
  request.dropMissing = true;
  const Fitted dropped = fit(treeFile, table, request);

  // By hand: the records left out of the file, sp_3 pruned from the tree.
  const StudyTable kept = parseStudyTable(crossedWithModerator(true), "kept.csv");
  const PhyloTree full = readTreeFile(treeFile).tree;
  const std::vector<std::string> tips = tipNames(full);
  std::vector<bool> keep(tips.size());
  for (std::size_t s = 0; s < tips.size(); ++s) {
    keep[s] = tips[s] != "sp_3";
  }
  const PhyloTree pruned = pruneToTips(full, keep).tree;
  MultilevelData data = multilevelData(pruned, kept, "kept.csv");
  std::vector<std::string> groups;
  for (std::int32_t g : kept.groupCodes) {
    groups.push_back(std::to_string(g));
  }
  data.moderators = moderatorDesign({{"x", kept.otherFields[0], false}, {"group", groups, true}},
                                    data.effects.size());
  MultilevelOptions options;
  options.intervals = false;
  const MultilevelResult byHand = multilevelMetaAnalysis(pruned, data, options);

  EXPECT_EQ(dropped.data.dropped, table.speciesNames.size() - kept.speciesNames.size());
  EXPECT_EQ(dropped.result.species, byHand.species);
  ASSERT_EQ(dropped.result.coefficients.size(), 3u);
  EXPECT_EQ(dropped.result.coefficients[2].name, "group=2");
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(dropped.result.coefficients[j].estimate, byHand.coefficients[j].estimate, 1e-9);
  }
  EXPECT_NEAR(dropped.result.logLik, byHand.logLik, 1e-9);
}

TEST(SectionDModerators, NamesThatAreNotModeratorColumnsAreRefusedBeforeAnyFit) {
  const StudyTable table = parseStudyTable(crossedWithModerator(false), "data.csv");
  struct Case {
    std::vector<std::string> moderators;
    std::vector<std::string> factors;
    const char* message;
  };
  const Case cases[] = {
      {{"x", "mass", "yi"}, {}, "no column \"mass\", \"yi\" beside those read"},
      {{"x"}, {"z"}, "--factors names \"z\", which --mods does not name"},
      {{}, {"x"}, "--factors names \"x\", which --mods does not name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ModeratorRequest request{c.moderators, c.factors, "", false, {}};
    try {
      checkModeratorRequest(table, request, "data.csv");
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // A year that is missing (NA) is no error here; only one that is not a number.
  EXPECT_NO_THROW(
      checkModeratorRequest(table, ModeratorRequest{{}, {}, "x", false, {}}, "data.csv"));
  const StudyTable noHeader = parseStudyTable("sp_1 0.1 0.01 1\nsp_2 0.2 0.02 1\n", "plain.txt");
  EXPECT_THROW(
      checkModeratorRequest(noHeader, ModeratorRequest{{"x"}, {}, "", false, {}}, "plain.txt"),
      InputError);
  const StudyTable badYear =
      parseStudyTable("species,yi,vi,year\nsp_1,0.1,0.01,1999\nsp_2,0.2,0.02,late\n", "y.csv");
  try {
    checkModeratorRequest(badYear, ModeratorRequest{{}, {}, "year", false, {}}, "y.csv");
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("y.csv line 3 (record 2), column \"year\": the year \"late\""));
  }
}

// A column of numbers with one slip (1..5, N/A, 1e999) became a factor of a level per value.
TEST(SectionDModerators, NumbersWithAFewSlipsAreRefusedUnlessNamedAFactor) {
  const auto table = [](const std::vector<std::string>& values) {
    std::string text = "species,yi,vi,m,t\n";
    for (std::size_t r = 0; r < values.size(); ++r) {
      text += "sp_" + std::to_string(r) + ",0.1,0.01," + values[r] + ",t" + std::to_string(r % 2) +
              "\n";
    }
    return parseStudyTable(text, "data.csv");
  };
  const auto error = [](const StudyTable& t, const ModeratorRequest& request) -> std::string {
    try {
      checkModeratorRequest(t, request, "data.csv");
    } catch (const InputError& e) {
      return e.what();
    }
    return "no error";
  };
  const ModeratorRequest mods{{"t", "m"}, {}, "", false, {}};
  const ModeratorRequest factor{{"t", "m"}, {"m"}, "", false, {}};
  struct Case {
    std::vector<std::string> values;
    const char* message;  // with m continuous; "" for none
  };
  const Case kCases[] = {
      {{"1", "2", "1..5", "3", "NA", "4", "", "N/A", "5", "1e999", "6", "7", "8"},
       "data.csv, column \"m\": 3 of its 11 values are not numbers beside 8 numbers (line 4 "
       "\"1..5\", line 9 \"N/A\", line 11 \"1e999\" (too large for a number)); correct them, "
       "write NA or nothing for a missing value, or give --factors m to read the column as "
       "categorical"},
      // 80% are numbers: beyond three slips still.
      {{"1",  "2",  "3",  "4",  "5",  "6",  "7", "8", "9", "10",
        "11", "12", "13", "14", "15", "16", "a", "b", "c", "1e-999"},
       "4 of its 20 values are not numbers beside 16 numbers (line 18 \"a\", line 19 \"b\", "
       "line 20 \"c\", line 21 \"1e-999\" (too close to 0 for a number))"},
      {{"1", "2", "3", "x", "y"}, "2 of its 5 values are not numbers"},
      // Categorical columns: numbers a minority, or too few among many words.
      {{"1", "2", "x", "y"}, ""},
      {{"1", "2", "3", "4", "5", "6", "7", "a", "b", "c", "d", "e"}, ""},
      {{"low", "high", "3", "mid"}, ""},
      {{"1", "2", "3"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const StudyTable t = table(c.values);
    EXPECT_THAT(error(t, mods), HasSubstr(*c.message == '\0' ? "no error" : c.message));
    EXPECT_EQ(error(t, factor), "no error");
  }

  const StudyTable t = table({"1", "2", "3"});
  EXPECT_EQ(error(t, ModeratorRequest{{"m", "t", "m"}, {}, "", false, {}}),
            "--mods: \"m\" is named twice");
  EXPECT_EQ(error(t, ModeratorRequest{{"m", "t"}, {"t", "m", "t", "m"}, "", false, {}}),
            "--factors: \"t\", \"m\" are named twice");
}

TEST(SectionDModerators, OptionsNameTheirColumnsAndNeedSectionD) {
  const ParsedOptions good = parseOptions(
      {"--multilevel", "--mods=a,b", "--factors", "b", "--bias-tests", "--year", "y",
       "--drop-missing", "--clade-size", "5", "--funnel", "f.svg", "--orchard=o.svg", "t", "d"});
  ASSERT_EQ(good.error, "");
  EXPECT_EQ(good.options.moderators, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(good.options.factors, (std::vector<std::string>{"b"}));
  EXPECT_EQ(good.options.yearColumn, "y");
  EXPECT_TRUE(good.options.dropMissing && good.options.biasTests && good.options.sensitivity);
  EXPECT_EQ(good.options.cladeSize, 5u);
  EXPECT_EQ(good.options.funnelFile, "f.svg");
  EXPECT_EQ(good.options.orchardFile, "o.svg");
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const Case cases[] = {
      {{"--mods", "a", "t", "d"}, "belong to section D; give --multilevel as well"},
      {{"--orchard", "o.svg", "t", "d"}, "belong to section D; give --multilevel as well"},
      {{"--multilevel", "--mods", "a,,b", "t", "d"}, "--mods takes column names separated by"},
      {{"--multilevel", "--year", "y", "t", "d"}, "give --bias-tests as well"},
      {{"--multilevel", "--clade-size", "1", "t", "d"}, "--clade-size takes a whole number"},
      {{"--multilevel", "--clade-size", "x", "t", "d"}, "--clade-size takes a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(parseOptions(c.arguments).error, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace sylvara

namespace sylvara {
namespace {

// The location-scale fixture with three more columns: c constant, t text, and id of 65 levels
// (64 scale columns, beyond what 68 effects carry beside four variances and a mean).
std::string scaleDataWithBadColumns() {
  std::ifstream file(kData + "/multilevel_scale_data.csv");
  std::string line;
  std::getline(file, line);
  std::string text = line + ",c,t,id\n";
  int n = 0;
  while (std::getline(file, line)) {
    ++n;
    text += line + ",1," + (n == 5 ? "abc" : std::to_string(n)) + ",r" +
            std::to_string(std::min(n, 65)) + "\n";
  }
  return text;
}

TEST(SectionDModerators, ScaleModeratorsTheDataCannotCarryAreRefusedNamingTheColumn) {
  const StudyTable table = parseStudyTable(scaleDataWithBadColumns(), "data.csv");
  const std::string treeFile = kData + "/multilevel_nested_tree.nwk";
  struct Case {
    std::vector<std::string> scale;
    std::vector<std::string> factors;
    const char* message;
  };
  const Case cases[] = {
      {{"x", "nope"}, {}, "no column \"nope\" beside those read"},
      {{"t"}, {}, "line 6 (record 5), column \"t\": the scale moderator's value \"abc\" is not"},
      {{"c"}, {}, "scale moderators: moderator \"c\" has the same value for every effect"},
      {{"id"}, {"id"}, "68 effects cannot carry the 64 scale columns of --scale-mods \"id\""},
      {{"x"}, {"z"}, "--factors names \"z\", which neither --mods nor --scale-mods names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ModeratorRequest request;
    request.scale = c.scale;
    request.factors = c.factors;
    try {
      fit(treeFile, table, request);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  ModeratorRequest good;
  good.scale = {"x", "habitat"};
  good.factors = {"habitat"};
  const Fitted f = fit(treeFile, table, good);
  ASSERT_TRUE(f.result.scale);
  EXPECT_EQ(f.result.scale->coefficients.size(), 3u);
  EXPECT_EQ(f.result.scale->coefficients[2].name, "habitat=water");
}

}  // namespace
}  // namespace sylvara
