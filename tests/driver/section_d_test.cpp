#include "driver/section_d.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "driver/options.h"
#include "driver/run_flow.h"
#include "driver/sampling_input.h"
#include "driver/study_table.h"
#include "meta/likelihood.h"
#include "meta/moderators.h"
#include "meta/variance_fit.h"
#include "multilevel/multilevel_analysis.h"
#include "multilevel/multilevel_covariance.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/nexus_reader.h"
#include "scratch_directory.h"
#include "stats/normal.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// The figures of tests/data/multilevel_oracle.txt (from metafor's rma.mv, written by
// tests/oracle/multilevel_oracle.R): "<set> <method> <key>" → values (NaN for NA).
std::map<std::string, std::vector<double>> readOracle(const std::string& path) {
  std::map<std::string, std::vector<double>> figures;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string set;
    std::string method;
    std::string key;
    words >> set >> method >> key;
    std::vector<double> values;
    std::string word;
    while (words >> word) {
      values.push_back(word == "NA" ? std::nan("") : std::stod(word));
    }
    figures[set + " " + method + " " + key] = values;
  }
  return figures;
}

struct Set {
  PhyloTree tree;
  MultilevelData data;
};

Set readSet(const std::string& name) {
  Set set;
  set.tree = readTreeFile(kData + "/multilevel_" + name + "_tree.nwk").tree;
  const std::string path = kData + "/multilevel_" + name + "_data.csv";
  set.data = multilevelData(set.tree, readStudyTable(path), path);
  return set;
}

void expectRelative(double actual, double expected, double tolerance, const std::string& what) {
  EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected)) << what;
}

// Variances: equal to 1e-4 relative, or, where they differ (a variance the reference leaves a
// hair above its boundary), ours at the boundary with a log-likelihood no lower.
void expectVariances(const MultilevelResult& r, const std::vector<double>& expected,
                     double referenceLogLik, const std::string& what) {
  double total = 0.0;
  for (double v : expected) {
    total += v;
  }
  ASSERT_EQ(r.components.size(), expected.size()) << what;
  for (std::size_t l = 0; l < expected.size(); ++l) {
    const double ours = r.components[l].sigma2;
    SCOPED_TRACE(what + ", " + r.components[l].name);
    if (std::fabs(ours - expected[l]) <= 1e-4 * expected[l]) {
      continue;
    }
    EXPECT_EQ(ours, 0.0) << "ours " << ours << ", reference " << expected[l];
    EXPECT_LT(expected[l], 1e-8 * total);
    EXPECT_GE(r.logLik, referenceLogLik) << "at the boundary ours is higher in likelihood";
    std::cout << "  " << what << ", " << r.components[l].name << ": ours 0, reference "
              << expected[l] << "; log-likelihood ours " << r.logLik << ", reference "
              << referenceLogLik << '\n';
  }
}

TEST(SectionD, AgreesWithAnIndependentFitOnSimulatedSets) {
  const auto oracle = readOracle(kData + "/multilevel_oracle.txt");
  for (const char* name : {"nested", "crossed"}) {
    const Set set = readSet(name);
    for (const bool dense : {false, true}) {
      for (const Estimation method : {Estimation::kReml, Estimation::kMl}) {
        const std::string m = method == Estimation::kReml ? "REML" : "ML";
        const std::string what = std::string(name) + " " + m + (dense ? " dense" : " tree");
        SCOPED_TRACE(what);
        const auto ref = [&](const std::string& key) {
          return oracle.at(name + (" " + m) + " " + key);
        };
        MultilevelOptions options;
        options.method = method;
        options.dense = dense;
        options.intervals = method == Estimation::kReml;
        const MultilevelResult r = multilevelMetaAnalysis(set.tree, set.data, options);
        EXPECT_EQ(r.dense, dense);
        const double logLik = ref("logLik")[0];
        EXPECT_GE(r.logLik, logLik - 1e-6);
        EXPECT_NEAR(r.logLik, logLik, 1e-4);
        expectVariances(r, ref("sigma2"), logLik, what);
        const std::vector<double> beta = ref("beta");
        const std::vector<double> se = ref("se");
        ASSERT_EQ(r.coefficients.size(), beta.size());
        for (std::size_t j = 0; j < beta.size(); ++j) {
          expectRelative(r.coefficients[j].estimate, beta[j], 1e-4, "estimate");
          expectRelative(r.coefficients[j].se, se[j], 1e-4, "standard error");
        }
        expectRelative(r.qe, ref("QE")[0], 1e-12, "Q_E");
        if (std::isnan(ref("QM")[0])) {
          EXPECT_FALSE(r.qm.has_value());
        } else {
          ASSERT_TRUE(r.qm.has_value());
          expectRelative(*r.qm, ref("QM")[0], 1e-4, "Q_M");
        }
        EXPECT_NEAR(r.aic, ref("AIC")[0], 2e-4);
        EXPECT_NEAR(r.bic, ref("BIC")[0], 2e-4);
        EXPECT_NEAR(r.aicc, ref("AICc")[0], 2e-4);
        if (method == Estimation::kReml) {
          for (std::size_t l = 0; l < r.components.size(); ++l) {
            const std::vector<double> ci = ref("ci" + std::to_string(l + 1));
            SCOPED_TRACE(r.components[l].name + " interval");
            ASSERT_TRUE(r.components[l].ciLower && r.components[l].ciUpper);
            EXPECT_NEAR(*r.components[l].ciLower, ci[0], 1e-4 * ci[1]);
            expectRelative(*r.components[l].ciUpper, ci[1], 1e-4, "upper end");
          }
          if (r.predictionLower) {
            expectRelative(*r.predictionLower, ref("prediction")[0], 1e-4, "prediction");
            expectRelative(*r.predictionUpper, ref("prediction")[1], 1e-4, "prediction");
          }
        }
      }
    }
  }
}

// Each end of a profile interval is the root of 2(ℓ̂ − ℓ_p) = χ²₁(0.95) to the likelihood's own
// precision: held there with the other variances re-maximised closely, the deviance meets the cut
// within 1e-9 (ends found to 1e-4 missed it by 1e-4).
TEST(SectionD, ProfileEndsMeetTheCutToTheLikelihoodsPrecision) {
  const Set set = readSet("moura");
  const std::size_t k = set.data.effects.size();
  std::vector<double> yx(2 * k, 1.0);
  std::copy(set.data.effects.begin(), set.data.effects.end(), yx.begin());
  const MultilevelTreeCovariance covariance(set.tree, set.data.structure);
  for (const Estimation method : {Estimation::kMl, Estimation::kReml}) {
    MultilevelOptions options;
    options.method = method;
    options.phylogenyTest = false;
    const MultilevelResult r = multilevelMetaAnalysis(set.tree, set.data, options);
    const LikelihoodSurface surface(covariance, yx, 1, method);
    FitControl close;
    close.tolerance = 1e-11;
    for (std::size_t l = 0; l < r.components.size(); ++l) {
      for (const double end : {*r.components[l].ciLower, *r.components[l].ciUpper}) {
        SCOPED_TRACE(r.components[l].name + " end " + std::to_string(end));
        std::vector<bool> free(kMultilevelLevels, true);
        free[l] = false;
        std::vector<double> start = r.sigma2;
        start[l] = end;
        const VarianceFit held = maximiseLikelihood(surface, start, free, 0.1, close);
        ASSERT_TRUE(held.converged);
        EXPECT_NEAR(2.0 * (r.logLik - held.value.logLik), kChiSquare1At95, 1e-9);
      }
    }
  }
}

// Section D's intervals use Φ⁻¹(0.975) in full, as the reference does (1.96 moved its
// prediction bounds by 1.5e-5 on these data).
TEST(SectionD, IntervalsUseTheExactNormalQuantile) {
  const Set set = readSet("moura");
  MultilevelOptions options;
  options.intervals = false;
  options.phylogenyTest = false;
  const MultilevelResult r = multilevelMetaAnalysis(set.tree, set.data, options);
  const MultilevelCoefficient& mu = r.coefficients.at(0);
  EXPECT_NEAR((mu.upper - mu.lower) / (2.0 * mu.se), 1.959963984540054, 1e-12);
  double total = 0.0;
  for (double v : r.sigma2) {
    total += v;
  }
  ASSERT_TRUE(r.predictionLower && r.predictionUpper);
  EXPECT_NEAR((*r.predictionUpper - *r.predictionLower) / (2.0 * std::sqrt(mu.se * mu.se + total)),
              1.959963984540054, 1e-12);
}

// A moderator in units of 1e300 (or 1e-300) fits as in units of 1: the same z, its estimate
// and standard error in the new units.
TEST(SectionD, FitsAModeratorInExtremeUnitsAsInOrdinaryOnes) {
  Set set = readSet("nested");
  const std::size_t k = set.data.effects.size();
  MultilevelOptions options;
  options.intervals = false;
  options.phylogenyTest = false;
  std::vector<MultilevelResult> fits;
  for (const char* unit : {"", "e300", "e-300"}) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < k; ++i) {
      values.push_back(std::to_string(static_cast<int>((i * 7) % 11)) + unit);
    }
    set.data.moderators = moderatorDesign({{"x", values, false}}, k);
    fits.push_back(multilevelMetaAnalysis(set.tree, set.data, options));
  }
  for (std::size_t u = 1; u < fits.size(); ++u) {
    const double scale = u == 1 ? 1e-300 : 1e300;
    SCOPED_TRACE(scale);
    EXPECT_NEAR(fits[u].logLik, fits[0].logLik, 1e-9 * std::fabs(fits[0].logLik));
    const MultilevelCoefficient& slope = fits[u].coefficients.at(1);
    // The decimal units are not powers of 2: the designs differ in their last bits.
    expectRelative(slope.z, fits[0].coefficients[1].z, 1e-6, "z");
    expectRelative(slope.estimate / scale, fits[0].coefficients[1].estimate, 1e-6, "slope");
    expectRelative(slope.se / scale, fits[0].coefficients[1].se, 1e-6, "standard error");
    expectRelative(fits[u].coefficients[0].estimate, fits[0].coefficients[0].estimate, 1e-6,
                   "intercept");
  }
}

// The likelihood at given variances, by the tree and by the dense route, against the reference
// computation at the same variances.
TEST(SectionD, LikelihoodAtFixedVariancesEqualsTheIndependentComputation) {
  const auto oracle = readOracle(kData + "/multilevel_oracle.txt");
  const std::vector<double> fixedSigma2 = oracle.at("all fixed sigma2");
  for (const char* name : {"nested", "crossed"}) {
    const Set set = readSet(name);
    const std::size_t k = set.data.effects.size();
    const std::size_t m = set.data.groupLabels.size();
    std::vector<double> yx(k * (m + 1), 0.0);
    for (std::size_t i = 0; i < k; ++i) {
      yx[i] = set.data.effects[i];
      yx[(1 + set.data.group[i]) * k + i] = 1.0;
    }
    const MultilevelTreeCovariance tree(set.tree, set.data.structure);
    const MultilevelDenseCovariance dense(set.tree, set.data.structure);
    for (const Estimation method : {Estimation::kReml, Estimation::kMl}) {
      const std::string m2 = method == Estimation::kReml ? "REML" : "ML";
      SCOPED_TRACE(std::string(name) + " " + m2);
      const double expected = oracle.at(name + (" " + m2) + " fixed")[0];
      const LikelihoodSurface byTree(tree, yx, m, method);
      const LikelihoodSurface byMatrix(dense, yx, m, method);
      EXPECT_NEAR(byTree.at(fixedSigma2).logLik, expected, 1e-10 * std::fabs(expected));
      EXPECT_NEAR(byMatrix.at(fixedSigma2).logLik, expected, 1e-10 * std::fabs(expected));
    }
  }
}

TEST(SectionD, ReadsEveryRecordWithItsStudyAndGroup) {
  PhyloTree tree = readTreeFile(kData + "/multilevel_crossed_tree.nwk").tree;
  const std::string path = kData + "/multilevel_crossed_data.csv";
  const StudyTable table = readStudyTable(path);
  const MultilevelData data = multilevelData(tree, table, path);
  EXPECT_EQ(data.effects.size(), table.speciesNames.size());
  EXPECT_THAT(data.groupLabels, ::testing::ElementsAre("1", "2"));
  const std::vector<bool> fitted = fittedLevels(data);
  EXPECT_THAT(fitted, ::testing::ElementsAre(true, true, true, true));

  // Without studies, or with one effect a species, those levels are left out.
  StudyTable single;
  single.speciesNames = {"sp_1", "sp_2", "sp_3"};
  single.effectSizes = {0.1, 0.2, 0.3};
  single.variances = {0.01, 0.02, 0.03};
  single.groupCodes = {1, 1, 1};
  single.lines = {2, 3, 4};
  EXPECT_THAT(fittedLevels(multilevelData(tree, single, "d.csv")),
              ::testing::ElementsAre(true, true, false, false));
  // Studies that coincide with the species say nothing the species do not.
  single.speciesNames = {"sp_1", "sp_1", "sp_2"};
  single.studies = true;
  single.studyCodes = {"a", "a", "b"};
  EXPECT_THAT(fittedLevels(multilevelData(tree, single, "d.csv")),
              ::testing::ElementsAre(true, true, false, true));
  single.studyCodes = {"a", "b", "b"};
  EXPECT_THAT(fittedLevels(multilevelData(tree, single, "d.csv")),
              ::testing::ElementsAre(true, true, true, true));
}

// Section D lists its groups as sections A to C do: by the tips, in tip order, of each
// species' last record; then groups that only earlier records carry; section A's order first
// when given (a tree sample keeps tree 1's order on every tree).
TEST(SectionD, ListsGroupsInTheOrderOfSectionsAToC) {
  const PhyloTree tree = parseNewickText("((a:1,b:1):1,(c:1,d:1):1);", "t.nwk");
  StudyTable table;
  table.speciesNames = {"d", "a", "c", "b", "a"};
  table.effectSizes = {0.1, 0.2, 0.3, 0.4, 0.5};
  table.variances = {0.01, 0.01, 0.01, 0.01, 0.01};
  table.groupCodes = {3, 7, 2, 2, 1};
  table.lines = {2, 3, 4, 5, 6};
  const MultilevelData data = multilevelData(tree, table, "d.csv");
  EXPECT_THAT(data.groupLabels, ::testing::ElementsAre("1", "2", "3", "7"));
  EXPECT_THAT(data.group, ::testing::ElementsAre(2, 3, 1, 1, 0));
  EXPECT_THAT(multilevelData(tree, table, "d.csv", {"3", "2", "1"}).groupLabels,
              ::testing::ElementsAre("3", "2", "1", "7"));
}

TEST(SectionD, RewordsTheRepeatedSpeciesNoticeOnly) {
  std::vector<std::pair<std::string, std::string>> notices = {
      {"d.txt: 1 record names a species that is not a tip of the tree", "Records ignored"},
      {"d.txt: 1 species has several records", "Used the last record"}};
  rewordForSectionD(notices);
  EXPECT_EQ(notices[0].second, "Records ignored");
  EXPECT_EQ(notices[1].second, "Used the last record in sections A to C; section D uses them all");
}

struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

RunOutcome runWith(std::vector<std::string> arguments) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  arguments.insert(arguments.begin(), {"--no-report", "--no-wait"});
  RunOutcome outcome;
  outcome.status = runMain(arguments, env);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(SectionD, RunsAfterSectionCOnlyWhenAskedFor) {
  const std::string tree = kData + "/multilevel_nested_tree.nwk";
  const std::string data = kData + "/multilevel_nested_data.csv";
  const RunOutcome plain = runWith({tree, data});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, Not(HasSubstr("SECTION D")));
  EXPECT_THAT(plain.err, HasSubstr("ACTION: Used the last record\n"));

  const RunOutcome multilevel = runWith({"--multilevel", "--ml", tree, data});
  ASSERT_EQ(multilevel.status, 0) << multilevel.err;
  const std::size_t c = multilevel.out.find("RESULTS SECTION C.");
  const std::size_t d =
      multilevel.out.find("RESULTS SECTION D. Phylogenetic multilevel meta-analysis (ML).");
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(c, d);
  EXPECT_LT(d, multilevel.out.find("For further details on these methods see:"));
  // Sections A to C are the same, with or without section D.
  EXPECT_EQ(multilevel.out.substr(0, c), plain.out.substr(0, c));
  EXPECT_THAT(multilevel.err,
              HasSubstr("ACTION: Used the last record in sections A to C; section D uses them "
                        "all\n"));

  const ParsedOptions lone = parseOptions({"--ml", tree, data});
  EXPECT_EQ(lone.error, "--ml chooses how section D is fitted; give --multilevel as well");
  const RunOutcome usage = runWith({"--ml", tree, data});
  EXPECT_EQ(usage.status, 2);
}

class SectionDRun : public InScratchDirectory {};

TEST_F(SectionDRun, AMalformedDataFileEndsTheRunWithItsPlace) {
  std::ofstream("d.csv") << "species,yi,vi,study\nsp_1,0.1,0.01,a\nsp_2,0.2,0.01,\n";
  const RunOutcome o = runWith({"--multilevel", kData + "/multilevel_nested_tree.nwk", "d.csv"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("d.csv line 3 (record 2), column \"study\": the study is empty: "
                               "every record needs one"));
}

// --robust reads its clusters from the study column or --cluster's, refuses a record without
// one, and falls back to CR1 with a notice where the phylogeny is fitted; too few clusters give a
// notice and no robust table.
TEST_F(SectionDRun, ReadsTheRobustClustersAndSaysWhenCR2IsNotGiven) {
  const std::string tree = "t.nwk";
  std::ofstream(tree) << "(sp_1:1,sp_2:1);\n";
  std::ofstream("none.csv") << "species,yi,vi\nsp_1,0.1,0.01\nsp_2,0.2,0.01\n";
  std::ofstream("gap.csv") << "species,yi,vi,study,lab\nsp_1,0.1,0.01,a,x\nsp_2,0.2,0.01,b,\n";
  const struct {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"--robust", "CR2", "none.csv"},
       "none.csv: --robust clusters the effects by study, but the "
       "header names no study column; name the clusters with "
       "--cluster"},
      {{"--robust", "CR2", "--cluster", "site", "gap.csv"},
       "gap.csv: --cluster names column \"site\", which the header does not hold"},
      {{"--robust", "CR2", "--cluster", "lab", "gap.csv"},
       "gap.csv line 3 (record 2): column \"lab\" is empty, so the record has no cluster for "
       "--robust; give every record its cluster"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"--multilevel"};
    args.insert(args.end(), c.args.begin(), c.args.end() - 1);
    args.insert(args.end(), {tree, c.args.back()});
    const RunOutcome o = runWith(args);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_THAT(o.err, HasSubstr(c.message));
  }
  const std::string crossed = kData + "/multilevel_crossed_data.csv";
  const RunOutcome cr1 =
      runWith({"--multilevel", "--robust", "CR2", kData + "/multilevel_crossed_tree.nwk", crossed});
  ASSERT_EQ(cr1.status, 0) << cr1.err;
  EXPECT_THAT(cr1.out, HasSubstr("TABLE 2R. Cluster-robust tests (CR1, 28 clusters of column "
                                 "study)."));
  EXPECT_THAT(cr1.err, HasSubstr("the phylogeny level correlates effects of different clusters; "
                                 "CR1 is given instead"));
  // Two groups, and a cluster column of two values: no more clusters than coefficients.
  std::ifstream in(crossed);
  std::ofstream out("two.csv");
  std::string line;
  std::getline(in, line);
  out << line << ",half\n";
  for (int r = 0; std::getline(in, line); ++r) {
    out << line << "," << (r % 2) << "\n";
  }
  out.close();
  const RunOutcome few = runWith({"--multilevel", "--robust", "CR1", "--cluster", "half",
                                  kData + "/multilevel_crossed_tree.nwk", "two.csv"});
  ASSERT_EQ(few.status, 0) << few.err;
  EXPECT_THAT(few.out, Not(HasSubstr("TABLE 2R")));
  EXPECT_THAT(few.err, HasSubstr("robust inference needs more clusters than the model's 2 "
                                 "coefficients, but column half gives 2 clusters ACTION: No "
                                 "robust figures"));
}

// Cov(β̂) and the prediction interval against metafor's (tests/oracle/multilevel_vcov_oracle.R),
// and Cov(β̂) in the JSON as a p × p array of rows. On the Moura data the two fits' variances
// differ by 1.4e-6 relative on a flat top (ours 1e-11 higher in ℓ; at our variances the
// reference's vcov equals ours to 1e-15), hence its wider tolerance.
TEST_F(SectionDRun, CoefficientCovarianceAgreesWithTheReferenceAndReachesTheJson) {
  const auto oracle = readOracle(kData + "/multilevel_vcov_oracle.txt");
  for (const char* key : {"crossed REML", "crossed ML", "moura ML"}) {
    SCOPED_TRACE(key);
    const std::string name(key);
    const Set set = readSet(name.substr(0, name.find(' ')));
    MultilevelOptions options;
    options.method = name.find("REML") != std::string::npos ? Estimation::kReml : Estimation::kMl;
    options.intervals = false;
    options.phylogenyTest = false;
    const MultilevelResult r = multilevelMetaAnalysis(set.tree, set.data, options);
    const std::vector<double> expected = oracle.at(name + " vcov");
    const double tolerance = name == "moura ML" ? 1.5e-6 : 1e-6;
    ASSERT_EQ(r.betaCovariance.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expectRelative(r.betaCovariance[i], expected[i], tolerance, "entry " + std::to_string(i));
    }
    if (name == "moura ML") {
      const std::vector<double> prediction = oracle.at("moura ML prediction");
      expectRelative(*r.predictionLower, prediction[0], 1e-6, "prediction");
      expectRelative(*r.predictionUpper, prediction[1], 1e-6, "prediction");
    }
  }
  const RunOutcome o =
      runWith({"--multilevel", "--json", "d.json", kData + "/multilevel_crossed_tree.nwk",
               kData + "/multilevel_crossed_data.csv"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::ifstream json("d.json");
  const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::ContainsRegex("\"vcov\": \\[\\[[-0-9.e]+, [-0-9.e]+\\], "
                                             "\\[[-0-9.e]+, [-0-9.e]+\\]\\],"));
}

// As many coefficients as effects leave no residual degrees of freedom for the variances: the run
// ends with the counts (it fitted a log-likelihood of 0 and a BIC of −∞, and exited 0).
TEST_F(SectionDRun, RefusesAModelWithNoResidualDegreesOfFreedom) {
  std::ofstream("t.nwk")
      << "((a:1,b:1):1,((c:1,d:1):0.5,(e:1,(f:1,g:1):0.5):0.5):1,(h:1,i:1):1);\n";
  std::ofstream("d.csv") << "species,yi,vi,study,f,x\n"
                            "a,0.1,0.01,s1,l1,1\nb,0.3,0.02,s1,l2,\nc,0.2,0.01,s2,l3,\n"
                            "d,0.5,0.03,s2,l4,2\ne,0.4,0.01,s3,l5,\nf,0.1,0.02,s3,l6,\n"
                            "g,0.6,0.01,s4,l7,\nh,0.2,0.02,s4,l8,\ni,0.3,0.01,s5,l9,\n";
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const Case cases[] = {
      {{"--mods", "f"},
       "d.csv: section D: 9 effects and 9 fixed-effect coefficients (the intercept and 8 for the "
       "moderators) leave no residual degrees of freedom to estimate the variances"},
      {{"--mods", "x", "--drop-missing"},
       "d.csv: section D: 2 effects and 2 fixed-effect coefficients (the intercept and 1 for the "
       "moderators) leave no residual degrees of freedom"},
      {{"--ml", "--mods", "f"}, "9 effects and 9 fixed-effect coefficients"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments = {"--multilevel"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.insert(arguments.end(), {"t.nwk", "d.csv"});
    const RunOutcome o = runWith(arguments);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.out, Not(HasSubstr("SECTION D")));
  }
  // The group means: one group an effect.
  const PhyloTree tree = parseNewickText("((a:1,b:1):1,c:2);", "t.nwk");
  StudyTable table;
  table.speciesNames = {"a", "b", "c"};
  table.effectSizes = {0.1, 0.2, 0.3};
  table.variances = {0.01, 0.02, 0.03};
  table.groupCodes = {1, 2, 3};
  table.lines = {2, 3, 4};
  try {
    multilevelMetaAnalysis(tree, multilevelData(tree, table, "d.csv"), MultilevelOptions());
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("3 effects and 3 fixed-effect coefficients leave no residual "
                                    "degrees of freedom to estimate the variances of the "
                                    "model's 2 levels"));
  }
  // One residual degree of freedom for three variances is fitted, with a notice.
  table.speciesNames = {"a", "a", "b", "c"};
  table.effectSizes = {0.1, 0.4, 0.2, 0.3};
  table.variances = {0.01, 0.02, 0.03, 0.01};
  table.groupCodes = {1, 2, 3, 3};
  table.lines = {2, 3, 4, 5};
  const MultilevelResult r =
      multilevelMetaAnalysis(tree, multilevelData(tree, table, "d.csv"), MultilevelOptions());
  ASSERT_EQ(r.modelNotices.size(), 1u);
  EXPECT_EQ(r.modelNotices[0].error,
            "section D: 4 effects and 3 fixed-effect coefficients leave 1 residual degree of "
            "freedom for the variances of 3 levels, which are poorly determined");
}

// A study level of one study is a variance fitted from one value: it is left out with a notice,
// as a moderator with one value is refused.
TEST_F(SectionDRun, LeavesOutAStudyLevelOfOneStudy) {
  std::ofstream("t.nwk") << "((a:1,b:1):1,(c:1,d:1):1);\n";
  std::ofstream("d.csv") << "species,yi,vi,study\na,0.1,0.01,s\nb,0.5,0.02,s\nc,0.2,0.01,s\n"
                            "d,0.7,0.03,s\na,0.3,0.01,s\nc,0.4,0.02,s\n";
  const RunOutcome o = runWith({"--multilevel", "--json", "d.json", "t.nwk", "d.csv"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("ERROR: section D: all 6 effects are in one study, so a study "
                               "variance cannot be told apart from the overall mean ACTION: "
                               "Study level left out\n"));
  EXPECT_THAT(o.out, HasSubstr("Levels fitted: phylogeny,"));
  EXPECT_THAT(o.out, Not(HasSubstr("    Study ")));
  std::ifstream json("d.json");
  const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, Not(HasSubstr("\"level\": \"study\"")));
}

// On a tree whose species share no branch of positive length the phylogenetic correlation is the
// identity, the species level's own matrix: the split between them is arbitrary, so H² is not
// shown, and the notice gives their sum.
TEST_F(SectionDRun, ShowsNoPhylogeneticSignalWhereThePhylogenyIsTheSpeciesLevel) {
  const std::string data =
      "species,yi,vi\na,0.1,0.01\nb,0.5,0.02\nc,0.2,0.01\nd,0.9,0.03\ne,0.4,0.01\n"
      "a,0.3,0.01\nc,0.4,0.02\nd,0.6,0.01\n";
  std::ofstream("d.csv") << data;
  for (const char* tree : {"(a:1,b:1,c:1,d:1,e:1);", "((a:1,b:1):0,(c:1,(d:1,e:1):0):0);"}) {
    SCOPED_TRACE(tree);
    std::ofstream("t.nwk") << tree << '\n';
    const RunOutcome o = runWith({"--multilevel", "--json", "d.json", "t.nwk", "d.csv"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("ERROR: section D: no two species of the tree share a branch of "
                                 "positive length, so the phylogenetic correlation is the "
                                 "identity and the phylogeny and species levels cannot be told "
                                 "apart"));
    EXPECT_THAT(o.err, HasSubstr("sigma2(phylogeny) + sigma2(species) = "));
    EXPECT_THAT(o.out, HasSubstr("(species)) = -\n"));
    std::ifstream json("d.json");
    const std::string text((std::istreambuf_iterator<char>(json)),
                           std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("\"H2phylogeny\": null"));
  }
  // A tree with one shared branch keeps H².
  std::ofstream("t.nwk") << "((a:1,b:1):0.5,c:1,d:1,e:1);\n";
  const RunOutcome o = runWith({"--multilevel", "t.nwk", "d.csv"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("share a branch")));
  EXPECT_THAT(o.out, Not(HasSubstr("(species)) = -\n")));
}

// tests/data/multilevel_tests_levels_oracle.txt (tests/oracle/multilevel_tests_levels_oracle.R):
// "<words> <numbers>" → the numbers under the words.
std::map<std::string, std::vector<double>> readKeyedOracle(const std::string& path) {
  std::map<std::string, std::vector<double>> figures;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string key;
    std::string word;
    std::vector<double> values;
    while (words >> word) {
      const bool number = word.find_first_not_of("0123456789.-+e") == std::string::npos;
      if (number && !(word == "e")) {
        values.push_back(std::stod(word));
      } else {
        key += (key.empty() ? "" : " ") + word;
      }
    }
    figures[key] = values;
  }
  return figures;
}

// The t tests on both rules of degrees of freedom, with and without moderators, against the
// reference's; the fit's variances agree to about 1e-7, which the bound leaves room for.
TEST(SectionD, TTestsAgreeWithTheReferenceOnEitherRuleOfDegreesOfFreedom) {
  const auto oracle = readKeyedOracle(kData + "/multilevel_tests_levels_oracle.txt");
  const PhyloTree tree = readTreeFile(kData + "/multilevel_moura_tree.nwk").tree;
  const std::string path = kData + "/multilevel_moura_moderators.csv";
  const StudyTable table = readStudyTable(path);
  for (const char* model : {"mods", "mean"}) {
    ModeratorRequest request;
    if (std::string(model) == "mods") {
      request.moderators = {"dimensions", "year"};
    }
    for (const DegreesRule rule : {DegreesRule::kResidual, DegreesRule::kContain}) {
      const std::string key =
          std::string(model) + (rule == DegreesRule::kResidual ? " residual " : " contain ");
      SCOPED_TRACE(key);
      MultilevelOptions options;
      options.intervals = false;
      options.phylogenyTest = false;
      options.test = CoefficientTest::kT;
      options.dfs = rule;
      const MultilevelResult r = fitModeratedSectionD(tree, table, path, options, request).result;
      EXPECT_EQ(r.test, CoefficientTest::kT);
      const std::vector<double>& df = oracle.at(key + "df");
      ASSERT_EQ(r.coefficients.size(), df.size());
      for (std::size_t j = 0; j < df.size(); ++j) {
        const MultilevelCoefficient& c = r.coefficients[j];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.df, static_cast<int>(df[j]));
        expectRelative(c.se, oracle.at(key + "se")[j], 1e-6, "se");
        expectRelative(c.z, oracle.at(key + "t")[j], 1e-6, "t");
        expectRelative(c.p, oracle.at(key + "p")[j], 1e-6, "p");
        // An end near 0 carries the estimate's own 1e-8 from the fit: the bound is relative to
        // the larger of the end and the half-width.
        const double half = c.upper - c.estimate;
        const double lower = oracle.at(key + "lower")[j];
        const double upper = oracle.at(key + "upper")[j];
        EXPECT_NEAR(c.lower, lower, 1e-6 * std::max(std::fabs(lower), half)) << "lower";
        EXPECT_NEAR(c.upper, upper, 1e-6 * std::max(std::fabs(upper), half)) << "upper";
      }
      if (r.moderated) {
        const std::vector<double>& f = oracle.at(key + "F");  // F, m, df2, p
        ASSERT_TRUE(r.qmF && r.qmP);
        expectRelative(*r.qmF, f[0], 1e-6, "F");
        EXPECT_EQ(r.qmDf, static_cast<int>(f[1]));
        EXPECT_EQ(r.qmDf2, static_cast<int>(f[2]));
        expectRelative(*r.qmP, f[3], 1e-6, "F's p");
      } else {
        const std::vector<double>& interval = oracle.at(key + "prediction");
        ASSERT_TRUE(r.predictionLower && r.predictionUpper);
        expectRelative(*r.predictionLower, interval[0], 1e-6, "prediction lower");
        expectRelative(*r.predictionUpper, interval[1], 1e-6, "prediction upper");
      }
    }
  }
}

// Cluster-robust inference by study against the reference's
// (tests/data/multilevel_robust_oracle.txt, tests/oracle/multilevel_robust_oracle.R): CR1 as
// robust() gives it and CR2 as clubSandwich's coef_test and HTZ Wald_test do, with the phylogeny
// (where CR2 falls back to CR1), with the CHE working model (study and observation levels, V from
// rho = 0.5) and without V. The fits' optima agree to about 1e-7, which the bounds leave room for.
TEST(SectionD, ClusterRobustFiguresAgreeWithTheReference) {
  const auto oracle = readKeyedOracle(kData + "/multilevel_robust_oracle.txt");
  const PhyloTree tree = readTreeFile(kData + "/multilevel_moura_tree.nwk").tree;
  const std::string path = kData + "/multilevel_moura_moderators.csv";
  struct Case {
    const char* model;
    bool phylogeny;
    std::optional<double> rho;
    std::vector<std::string> moderators;
  };
  const Case cases[] = {
      {"phylo mods", true, std::nullopt, {"dimensions", "year"}},
      {"che mean", false, 0.5, {}},
      {"che mods", false, 0.5, {"dimensions", "year"}},
      {"cross mods", false, std::nullopt, {"dimensions"}},
  };
  for (const Case& c : cases) {
    StudyTable table = readStudyTable(path);
    SamplingRequest sampling;
    sampling.rho = c.rho;
    table.sampling = samplingCovariance(table, sampling, path);
    readRobustClusters(table, "", path);
    ModeratorRequest request;
    request.moderators = c.moderators;
    for (const RobustType type : {RobustType::kCR1, RobustType::kCR2}) {
      const std::string asked = type == RobustType::kCR1 ? "CR1" : "CR2";
      // With the phylogeny CR2 is not defined: CR1 is given.
      const std::string given = c.phylogeny ? "CR1" : asked;
      const std::string key = std::string(c.model) + " " + given + " ";
      SCOPED_TRACE(key + "(asked " + asked + ")");
      MultilevelOptions options;
      options.intervals = false;
      options.phylogenyTest = false;
      options.robust = type;
      if (!c.phylogeny) {
        options.levels = {false, false, true, true};
      }
      const MultilevelResult r = fitModeratedSectionD(tree, table, path, options, request).result;
      ASSERT_TRUE(r.robust);
      EXPECT_EQ(r.robust->type, given == "CR1" ? RobustType::kCR1 : RobustType::kCR2);
      EXPECT_EQ(r.robust->clusters, 457u);
      const bool fellBack =
          std::any_of(r.modelNotices.begin(), r.modelNotices.end(),
                      [](const MultilevelNotice& n) { return n.action == "CR1 given"; });
      EXPECT_EQ(fellBack, given != asked);
      expectRelative(r.logLik, oracle.at(std::string(c.model) + " logLik")[0], 1e-6, "logLik");
      const std::vector<double>& se = oracle.at(key + "se");
      ASSERT_EQ(r.coefficients.size(), se.size());
      for (std::size_t j = 0; j < se.size(); ++j) {
        SCOPED_TRACE(r.coefficients[j].name);
        const RobustCoefficient& robust = *r.coefficients[j].robust;
        expectRelative(robust.se, se[j], 1e-5, "se");
        expectRelative(robust.p, oracle.at(key + "p")[j], 1e-5, "p");
        const std::vector<double>& df = oracle.at(key + "df");
        expectRelative(robust.df, df.size() == 1 ? df[0] : df[j], 1e-5, "df");
      }
      if (!c.moderators.empty()) {
        const std::vector<double>& f = oracle.at(key + "F");  // F, q, df2, p
        ASSERT_TRUE(r.robust->qm);
        expectRelative(r.robust->qm->f, f[0], 1e-5, "F");
        EXPECT_EQ(r.robust->qm->df1, f[1]);
        expectRelative(r.robust->qm->df2, f[2], 1e-5, "df2");
        expectRelative(r.robust->qm->p, f[3], 1e-5, "F's p");
      }
    }
  }
}

// Fits of the levels asked for, the phylogeny's among them or not, against the reference's
// with the matching random effects.
TEST(SectionD, FitsTheLevelsAskedForAsTheReferenceDoes) {
  const auto oracle = readKeyedOracle(kData + "/multilevel_tests_levels_oracle.txt");
  const PhyloTree tree = readTreeFile(kData + "/multilevel_moura_tree.nwk").tree;
  const std::string path = kData + "/multilevel_moura_moderators.csv";
  const StudyTable table = readStudyTable(path);
  const MultilevelData data = multilevelData(tree, table, path);
  const std::vector<std::pair<const char*, std::vector<bool>>> kCases = {
      {"study,observation", {false, false, true, true}},
      {"phylogeny,species,observation", {true, true, false, true}},
      {"species,study", {false, true, true, false}},
  };
  for (const auto& [name, levels] : kCases) {
    const std::string key = std::string("levels ") + name + " ";
    SCOPED_TRACE(key);
    MultilevelOptions options;
    options.intervals = false;
    options.levels = levels;
    const MultilevelResult r = multilevelMetaAnalysis(tree, data, options);
    expectRelative(r.logLik, oracle.at(key + "logLik")[0], 1e-6, "logLik");
    const std::vector<double>& sigma2 = oracle.at(key + "sigma2");
    ASSERT_EQ(r.components.size(), sigma2.size());
    std::size_t next = 0;
    for (std::size_t l = 0; l < kMultilevelLevels; ++l) {
      if (levels[l]) {
        EXPECT_EQ(r.components[next].level, static_cast<MultilevelLevel>(l));
        expectRelative(r.components[next].sigma2, sigma2[next], 1e-5, r.components[next].name);
        ++next;
      }
    }
    expectRelative(r.coefficients[0].estimate, oracle.at(key + "beta")[0], 1e-6, "beta");
    // Along the flat ridge of the phylogeny and species levels a stop on ℓ's rounding may lie
    // 2.5e-6 (relative) off in σ²_phylogeny, the reference's among them, which moves the SE by
    // 1.2e-6.
    expectRelative(r.coefficients[0].se, oracle.at(key + "se")[0],
                   levels[kStudyLevel] ? 1e-6 : 2e-6, "se");
    EXPECT_EQ(r.lrtPhylogeny.has_value(), levels[kPhylogenyLevel]);
    EXPECT_EQ(r.h2Phylogeny.has_value(), levels[kPhylogenyLevel] && levels[kSpeciesLevel]);
  }
}

// A level asked for that the data cannot carry ends the run naming it; the report, JSON and CSV
// show the t test's degrees of freedom and rule.
TEST_F(SectionDRun, NamesALevelTheDataCannotCarryAndReportsTheTTest) {
  std::ofstream("t.nwk") << "((a:1,b:1):1,(c:1,d:1):1);\n";
  std::ofstream("d.csv") << "species,yi,vi\na,0.1,0.01\nb,0.5,0.02\nc,0.2,0.01\n"
                            "d,0.7,0.03\na,0.3,0.01\nc,0.4,0.02\n";
  const RunOutcome noStudy =
      runWith({"--multilevel", "--levels", "phylogeny,study", "t.nwk", "d.csv"});
  EXPECT_EQ(noStudy.status, 1);
  EXPECT_THAT(noStudy.err, HasSubstr("section D: the data file has no study column, so --levels "
                                     "cannot fit the study level"));
  MultilevelData one;
  one.effects = {0.1, 0.5, 0.2};
  one.structure.species = {0, 0, 0};
  one.structure.study = {kNoStudy, kNoStudy, kNoStudy};
  one.structure.variances = {0.01, 0.02, 0.01};
  one.group = {0, 0, 0};
  one.groupLabels = {"1"};
  MultilevelOptions asked;
  asked.levels = {false, true, false, true};
  try {
    levelsToFit(one, asked);
    ADD_FAILURE() << "a species level on one species";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("all 3 effects are on one species, so --levels cannot fit "
                                    "the species level"));
  }

  const RunOutcome o = runWith({"--multilevel", "--levels", "species,observation", "--test", "t",
                                "--json", "d.json", "--csv", "d.csv.out", "t.nwk", "d.csv"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Levels fitted: species, observation."));
  EXPECT_THAT(o.out, HasSubstr("t    df       p"));
  EXPECT_THAT(o.out, HasSubstr("t tests and intervals on the residual df k - p"));
  EXPECT_THAT(o.out, Not(HasSubstr("Test of ")));
  std::ifstream json("d.json");
  const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("\"test\": \"t\""));
  EXPECT_THAT(text, HasSubstr("\"dfs\": \"residual\""));
  EXPECT_THAT(text, HasSubstr("\"p\": "));
  EXPECT_THAT(text, HasSubstr("\"df\": 5}"));
  EXPECT_THAT(text, HasSubstr("\"phylogenyLRT\": null"));
  std::ifstream csv("d.csv.out");
  const std::string table((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
  EXPECT_THAT(table, HasSubstr("D,REML,pooled,,6,,5,"));
  EXPECT_THAT(table, Not(HasSubstr("D,REML,phylogeny")));
}

}  // namespace
}  // namespace sylvara
