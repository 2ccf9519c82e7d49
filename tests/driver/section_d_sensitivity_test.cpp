#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/run_flow.h"
#include "driver/section_d.h"
#include "driver/study_table.h"
#include "multilevel/leave_one_out.h"
#include "multilevel/multilevel_analysis.h"
#include "multilevel/multilevel_bias.h"
#include "phylogeny/group_subtrees.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/nexus_reader.h"
#include "phylogeny/tree_queries.h"
#include "scratch_directory.h"

namespace sylvara {
namespace {

const std::string kData = SYLVARA_TEST_DATA_DIR;

const LeftOut& named(const std::vector<LeftOut>& rows, const std::string& name) {
  for (const LeftOut& r : rows) {
    if (r.name == name) {
      return r;
    }
  }
  ADD_FAILURE() << "no row " << name;
  return rows.front();
}

TEST(SectionDSensitivity, RefitsAgreeWithIndependentRefitsOnPrunedTrees) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_crossed_tree.nwk").tree;
  const std::string path = kData + "/multilevel_crossed_data.csv";
  const StudyTable table = readStudyTable(path);
  const MultilevelData data = multilevelData(tree, table, path);
  MultilevelOptions options;
  options.intervals = false;
  const MultilevelResult full = multilevelMetaAnalysis(tree, data, options);
  std::vector<std::string> studies(data.structure.studyCount);
  for (std::size_t i = 0; i < data.effects.size(); ++i) {
    studies[data.structure.study[i]] = table.studyCodes[data.records[i]];
  }
  LeaveOneOutRequest request;
  request.cladeSize = 2;
  request.cooks = true;
  request.threads = 4;
  const LeaveOneOut r = leaveOneOut(tree, data, full, options, studies, request);

  // metafor's rma.mv on the records left and ape's drop.tip of the tree
  // (tests/oracle/multilevel_leave_one_out_oracle.R); its optimiser stops near 1e-4 relative.
  struct Case {
    const std::vector<LeftOut>* rows;
    const char* name;
    double estimate;
    double sigma2;
  };
  const Case cases[] = {
      {&r.species, "sp_3", 0.3349063824, 0.1182449819},
      {&r.study, "study 1-2", 0.3267387655, 0.1260162523},
      {&r.clade, "sp_1..sp_2", 0.2424182572, 0.0},
  };
  EXPECT_NEAR(full.coefficients.front().estimate, 0.3227804016, 1e-5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeftOut& row = named(*c.rows, c.name);
    ASSERT_TRUE(row.estimable);
    EXPECT_NEAR(row.estimate, c.estimate, 1e-5);
    EXPECT_NEAR(row.sigma2Phylogeny, c.sigma2, 1e-4 * std::max(c.sigma2, 0.1));
    EXPECT_NEAR(row.deltaEstimate, row.estimate - full.coefficients.front().estimate, 1e-15);
  }
  EXPECT_EQ(r.species.size(), 20u);
  std::size_t sp3 = 0;
  for (const std::string& s : table.speciesNames) {
    sp3 += s == "sp_3" ? 1 : 0;
  }
  EXPECT_EQ(named(r.species, "sp_3").effects, sp3);

  // Cook's distance of one effect from a refit without it, by hand.
  ASSERT_EQ(r.cooksDistance.size(), data.effects.size());
  MultilevelData without = data;
  without.effects.erase(without.effects.begin());
  without.structure.species.erase(without.structure.species.begin());
  without.structure.variances.erase(without.structure.variances.begin());
  without.structure.study.erase(without.structure.study.begin());
  without.group.erase(without.group.begin());
  without.records.erase(without.records.begin());
  const MultilevelResult refit = multilevelMetaAnalysis(tree, without, options);
  const double d0 = full.coefficients[0].estimate - refit.coefficients[0].estimate;
  const double d1 = full.coefficients[1].estimate - refit.coefficients[1].estimate;
  const std::vector<double>& c = full.betaCovariance;
  const double det = c[0] * c[3] - c[1] * c[2];
  const double byHand = (c[3] * d0 * d0 - 2 * c[1] * d0 * d1 + c[0] * d1 * d1) / det;
  // Both stop at 1e-8 on each ln σ², from different starts.
  EXPECT_NEAR(r.cooksDistance[0], byHand, 1e-5 * byHand);
  // metafor's cooks.distance(reestimate = TRUE) of records 1-6 and 30-35 (the same script).
  const std::vector<std::pair<std::size_t, double>> reference = {
      {0, 0.0009807635485}, {1, 0.003091214092}, {2, 0.0009720169992}, {3, 0.00018868289},
      {4, 0.06455392267},   {5, 0.02448142213},  {29, 0.07808720879},  {30, 0.0002070975824},
      {31, 0.08778738575},  {32, 0.09055315618}, {33, 0.008688422711}, {34, 0.02584506141}};
  for (const auto& [i, d] : reference) {
    // Both optimisers stop near 1e-4 of each variance; a small D moves by 2e-4 of itself.
    EXPECT_NEAR(r.cooksDistance[i], d, 1e-3 * d) << "record " << i + 1;
  }
  for (std::size_t i = 0; i < r.cooksDistance.size(); ++i) {
    EXPECT_GE(r.cooksDistance[i], 0.0) << "effect " << i;
  }
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The crossed fixture with an outgroup sp_out, of one record, beside its root.
struct Outgroup {
  PhyloTree tree;
  MultilevelData data;
};

Outgroup crossedWithOutgroup() {
  std::string tree = fileText(kData + "/multilevel_crossed_tree.nwk");
  tree = "(" + tree.substr(0, tree.find(';')) + ":0.8,sp_out:2.1);";
  const std::string data =
      fileText(kData + "/multilevel_crossed_data.csv") + "sp_out,0.9123,0.031,2,\"study out\"\n";
  Outgroup o{parseNewickText(tree, "outgroup.nwk"), {}};
  o.data = multilevelData(o.tree, parseStudyTable(data, "outgroup.csv"), "outgroup.csv");
  return o;
}

// Cook's distance drops a record and keeps the tree: without the outgroup's only record the
// common ancestor of the rest stays 0.8 below the root. Pruning the tip as well gives 0.0445.
TEST(SectionDSensitivity, CooksDistanceKeepsTheWholeTree) {
  const Outgroup o = crossedWithOutgroup();
  MultilevelOptions options;
  options.intervals = false;
  const MultilevelResult full = multilevelMetaAnalysis(o.tree, o.data, options);
  LeaveOneOutRequest request;
  request.species = false;
  request.studies = false;
  request.cooks = true;
  request.threads = 4;
  const LeaveOneOut r = leaveOneOut(o.tree, o.data, full, options, {}, request);
  // metafor's cooks.distance(reestimate = TRUE) of rma.mv(yi, vi, mods = ~ 0 + group, random
  // = list(~1 | phylo, ~1 | species, ~1 | study, ~1 | obs), R = list(phylo = vcv(tree, corr =
  // TRUE))): records 1, 5, 8, 30 and sp_out's.
  const std::vector<std::pair<std::size_t, double>> reference = {{0, 0.001334328763},
                                                                 {4, 0.06164257415},
                                                                 {7, 0.01000347155},
                                                                 {29, 0.08003813787},
                                                                 {53, 0.09569822652}};
  ASSERT_EQ(r.cooksDistance.size(), 54u);
  for (const auto& [i, d] : reference) {
    EXPECT_NEAR(r.cooksDistance[i], d, 1e-3 * d) << "record " << i + 1;
  }
}

// A bias test's slope as the oracle gives it, under one estimation method.
struct SlopeCase {
  Estimation method;
  double slope;
  double se;
  double p;
};

// Section D fitted by `method` (no intervals), then its bias tests with `year` (or none).
MultilevelBias biasUnder(Estimation method, const PhyloTree& tree, const MultilevelData& data,
                         const std::vector<double>* year) {
  MultilevelOptions options;
  options.method = method;
  options.intervals = false;
  const MultilevelResult fit = multilevelMetaAnalysis(tree, data, options);
  return multilevelBias(tree, data, fit, year, options);
}

// The slope, its se to 1e-5 of the se, and p to 1e-5.
void expectSlope(const std::optional<SlopeTest>& test, const SlopeCase& c) {
  ASSERT_TRUE(test);
  EXPECT_NEAR(test->slope, c.slope, 1e-5 * c.se);
  EXPECT_NEAR(test->se, c.se, 1e-5 * c.se);
  EXPECT_NEAR(test->p, c.p, 1e-5);
}

const char* methodName(Estimation method) { return method == Estimation::kReml ? "REML" : "ML"; }

// The multilevel Egger test adds √vᵢ to the fit's own fixed part, here its two group means:
// metafor's rma.mv(yi, vi, mods = ~ 0 + group + sqrt(vi), ...) on the crossed fixture, REML and
// ML. Beside the intercept alone the slope would be 0.1493 (REML).
TEST(SectionDBias, EggerSlopeSitsBesideTheGroupMeans) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_crossed_tree.nwk").tree;
  const std::string path = kData + "/multilevel_crossed_data.csv";
  const MultilevelData data = multilevelData(tree, readStudyTable(path), path);
  ASSERT_EQ(data.groupLabels.size(), 2u);
  const SlopeCase cases[] = {{Estimation::kReml, 0.2058236408, 0.666460831, 0.7574502281},
                             {Estimation::kMl, 0.2271318581, 0.6299905977, 0.7184492264}};
  for (const SlopeCase& c : cases) {
    SCOPED_TRACE(methodName(c.method));
    expectSlope(biasUnder(c.method, tree, data, nullptr).egger, c);
  }
}

// The time-lag test adds the year to the fit's own fixed part too: metafor's
// rma.mv(yi, vi, mods = ~ 0 + group + year, ...) on the crossed fixture with a made-up year
// 1990 + (7·(i − 1) mod 23) for record i.
TEST(SectionDBias, TimeLagSlopeSitsBesideTheGroupMeans) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_crossed_tree.nwk").tree;
  const std::string path = kData + "/multilevel_crossed_data.csv";
  const MultilevelData data = multilevelData(tree, readStudyTable(path), path);
  std::vector<double> year;
  for (std::size_t i = 0; i < data.effects.size(); ++i) {
    ASSERT_EQ(data.records[i], i);
    year.push_back(1990.0 + static_cast<double>((i * 7) % 23));
  }
  const SlopeCase cases[] = {{Estimation::kReml, -0.002426947552, 0.005806681831, 0.6759780234},
                             {Estimation::kMl, -0.002163025151, 0.005499537099, 0.6940902359}};
  for (const SlopeCase& c : cases) {
    SCOPED_TRACE(methodName(c.method));
    expectSlope(biasUnder(c.method, tree, data, &year).timeLag, c);
  }
}

// Equal years leave out the time-lag test alone, with a notice naming it and the year.
TEST(SectionDBias, EqualYearsLeaveOutOnlyTheTimeLagTest) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_crossed_tree.nwk").tree;
  const std::string path = kData + "/multilevel_crossed_data.csv";
  const MultilevelData data = multilevelData(tree, readStudyTable(path), path);
  MultilevelOptions options;
  options.intervals = false;
  const MultilevelResult fit = multilevelMetaAnalysis(tree, data, options);
  const std::vector<double> sameYear(data.effects.size(), 2001.0);
  const MultilevelBias bias = multilevelBias(tree, data, fit, &sameYear, options);
  const MultilevelBias withoutYear = multilevelBias(tree, data, fit, nullptr, options);
  EXPECT_FALSE(bias.timeLag);
  ASSERT_TRUE(bias.egger && bias.petPeese && withoutYear.egger && withoutYear.petPeese);
  EXPECT_EQ(bias.egger->slope, withoutYear.egger->slope);
  EXPECT_EQ(bias.petPeese->estimate, withoutYear.petPeese->estimate);
  ASSERT_EQ(bias.notices.size(), 1u);
  EXPECT_EQ(bias.notices.front().message,
            "section D's time-lag test: every effect has the same year (2001), so the year has "
            "no slope");
}

// Equal sampling variances leave out Egger's test and PET-PEESE but not the time-lag test:
// metafor's rma.mv(yi, vi, mods = ~ 0 + group + year, ...) on tests/data/
// multilevel_equal_variances.csv (the crossed fixture, every vi 0.02, the made-up year above).
TEST(SectionDBias, EqualVariancesKeepTheTimeLagTest) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_crossed_tree.nwk").tree;
  const std::string path = kData + "/multilevel_equal_variances.csv";
  const StudyTable table = readStudyTable(path);
  const MultilevelData data = multilevelData(tree, table, path);
  ASSERT_EQ(table.otherColumns, std::vector<std::string>{"year"});
  std::vector<double> year;
  for (std::size_t i = 0; i < data.effects.size(); ++i) {
    year.push_back(std::stod(table.otherFields.front()[data.records[i]]));
  }
  const SlopeCase cases[] = {{Estimation::kReml, -0.003981451894, 0.006572713678, 0.544677686},
                             {Estimation::kMl, -0.003968926912, 0.006394191226, 0.5347916347}};
  for (const SlopeCase& c : cases) {
    SCOPED_TRACE(methodName(c.method));
    const MultilevelBias bias = biasUnder(c.method, tree, data, &year);
    EXPECT_FALSE(bias.egger);
    EXPECT_FALSE(bias.petPeese);
    expectSlope(bias.timeLag, c);
    ASSERT_EQ(bias.notices.size(), 1u);
    EXPECT_EQ(bias.notices.front().action, "Egger test and PET-PEESE not shown");
  }
}

// A warm-started refit stops where a full fit of the same data does: on the flat likelihood of
// these two Moura species a step of 1e-4 left σ²_phylogeny 6e-4 and 2e-4 of itself short.
TEST(SectionDSensitivity, SpeciesRefitsMatchFullFitsOfTheSameData) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_moura_tree.nwk").tree;
  const std::string path = kData + "/multilevel_moura_data.csv";
  const MultilevelData data = multilevelData(tree, readStudyTable(path), path);
  MultilevelOptions options;
  options.intervals = false;
  const MultilevelResult full = multilevelMetaAnalysis(tree, data, options);
  LeaveOneOutRequest request;
  request.studies = false;
  request.threads = 4;
  const LeaveOneOut r = leaveOneOut(tree, data, full, options, {}, request);
  const std::vector<std::string> names = tipNames(tree);
  for (const char* species : {"Hyla_chrysoscelis_ott1050749", "Lumbricus_terrestris_ott316441"}) {
    SCOPED_TRACE(species);
    const std::size_t s =
        static_cast<std::size_t>(std::find(names.begin(), names.end(), species) - names.begin());
    ASSERT_LT(s, names.size());
    std::vector<bool> keep(names.size(), true);
    keep[s] = false;
    MultilevelData without;
    without.groupLabels = data.groupLabels;
    std::vector<std::size_t> study(data.structure.studyCount, kNoStudy);
    for (std::size_t i = 0; i < data.effects.size(); ++i) {
      const std::size_t tip = data.structure.species[i];
      if (tip == s) {
        continue;
      }
      without.effects.push_back(data.effects[i]);
      without.structure.species.push_back(tip > s ? tip - 1 : tip);
      without.structure.variances.push_back(data.structure.variances[i]);
      std::size_t& code = study[data.structure.study[i]];
      if (code == kNoStudy) {
        code = without.structure.studyCount++;
      }
      without.structure.study.push_back(code);
      without.group.push_back(data.group[i]);
    }
    const MultilevelResult byHand =
        multilevelMetaAnalysis(pruneToTips(tree, keep).tree, without, options);
    const LeftOut& row = r.species[s];
    ASSERT_TRUE(row.estimable);
    EXPECT_NEAR(row.sigma2Phylogeny, byHand.sigma2[kPhylogenyLevel],
                2e-5 * byHand.sigma2[kPhylogenyLevel]);
    EXPECT_NEAR(row.estimate, byHand.coefficients.front().estimate,
                1e-6 * std::fabs(byHand.coefficients.front().estimate));
  }
}

// --clade-size larger than every clade leaves nothing out, and says how large the largest is.
TEST(SectionDSensitivity, NoCladeLargeEnoughIsANotice) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_crossed_tree.nwk").tree;
  const std::string path = kData + "/multilevel_crossed_data.csv";
  const MultilevelData data = multilevelData(tree, readStudyTable(path), path);
  MultilevelOptions options;
  options.intervals = false;
  const MultilevelResult full = multilevelMetaAnalysis(tree, data, options);
  LeaveOneOutRequest request;
  request.species = false;
  request.studies = false;
  request.cladeSize = 50;
  const LeaveOneOut r = leaveOneOut(tree, data, full, options, {}, request);
  EXPECT_TRUE(r.clade.empty());
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_EQ(r.notices.front(),
            "section D's clade refits: no clade short of the whole tree has 50 species or more "
            "(the largest has 12)");
  request.cladeSize = 12;
  const LeaveOneOut twelve = leaveOneOut(tree, data, full, options, {}, request);
  EXPECT_EQ(twelve.clade.size(), 1u);
  EXPECT_TRUE(twelve.notices.empty());
}

using SectionDBiasRun = InScratchDirectory;

// Equal sampling variances leave the standard error no slope, but the years still have one: the
// run leaves out Egger's test and PET-PEESE alone, with a notice naming them, and exits 0.
TEST_F(SectionDBiasRun, EqualVariancesLeaveOutOnlyTheTestsOfTheStandardError) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  const int status =
      runMain({"--no-report", "--no-wait", "--multilevel", "--bias-tests", "--year", "year",
               "--json", "d.json", "--csv", "d.csv", kData + "/multilevel_crossed_tree.nwk",
               kData + "/multilevel_equal_variances.csv"},
              env);
  ASSERT_EQ(status, 0) << err.str();
  EXPECT_THAT(err.str(), ::testing::HasSubstr(
                             "section D's Egger test and PET-PEESE: every effect has the same "
                             "sampling variance, so the standard error has no slope"));
  EXPECT_THAT(err.str(), ::testing::HasSubstr("ACTION: Egger test and PET-PEESE not shown"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Time-lag: slope of the year"));
  EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("Egger: slope")));
  EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("-adjusted mean")));
  std::ifstream json("d.json");
  const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::HasSubstr("\"egger\": null,"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"petpeese\": null,"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\"timeLag\": \\{\"slope\": -0\\.00398"));
  std::ifstream csv("d.csv");
  const std::string rows((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
  EXPECT_THAT(rows, ::testing::HasSubstr(",timelag,"));
  EXPECT_THAT(rows, ::testing::Not(::testing::HasSubstr(",egger,")));
  EXPECT_THAT(rows, ::testing::Not(::testing::HasSubstr(",petpeese,")));
}

}  // namespace
}  // namespace sylvara
