// Section D with correlated sampling errors, from the data file to the fit: the figures of
// metafor's rma.mv with V as a matrix (tests/oracle/multilevel_sampling_oracle.R), and the
// messages for a V the fit cannot take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "driver/options.h"
#include "driver/sampling_input.h"
#include "driver/section_d.h"
#include "driver/study_table.h"
#include "multilevel/multilevel_analysis.h"
#include "phylogeny/nexus_reader.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// "<set> <method> <figure>" → its values.
std::map<std::string, std::vector<double>> oracleFigures(const std::string& file) {
  std::ifstream in(kData + "/" + file);
  std::map<std::string, std::vector<double>> figures;
  std::string set, method, name;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> set >> method >> name;
    std::vector<double>& values = figures[set + " " + method + " " + name];
    for (double x; fields >> x;) {
      values.push_back(x);
    }
  }
  return figures;
}

MultilevelResult fit(const std::string& set, const SamplingRequest& request, Estimation method,
                     bool dense) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_" + set + "_tree.nwk").tree;
  StudyTable table = readStudyTable(kData + "/multilevel_" + set + "_data.csv");
  table.sampling = samplingCovariance(table, request, set + ".csv");
  MultilevelOptions options;
  options.method = method;
  options.dense = dense;
  options.intervals = false;
  options.phylogenyTest = false;
  return multilevelMetaAnalysis(tree, multilevelData(tree, table, set + ".csv"), options);
}

// The log-likelihood to 1e-8 and the coefficients to 1e-6 relative; metafor's optimiser
// stops where the surface is flat, a little short of the maximum (the fits here reach a higher
// log-likelihood), so the variances agree to 1e-4 of their sum and the standard errors to 1e-5.
void expectOracle(const MultilevelResult& r, const std::map<std::string, std::vector<double>>& f,
                  const std::string& key) {
  SCOPED_TRACE(key);
  const double logLik = f.at(key + " logLik").at(0);
  EXPECT_NEAR(r.logLik, logLik, 1e-8 * std::fabs(logLik));
  EXPECT_GE(r.logLik, logLik - 1e-9);
  const std::vector<double>& sigma2 = f.at(key + " sigma2");
  double total = 0.0;
  for (double s : sigma2) {
    total += s;
  }
  for (std::size_t l = 0; l < sigma2.size(); ++l) {
    EXPECT_NEAR(r.sigma2[l], sigma2[l], 1e-4 * total) << "level " << l;
  }
  // Q_E weighs the residuals by V⁻¹, not by 1/vᵢ.
  if (f.count(key + " QE")) {
    const double qe = f.at(key + " QE").at(0);
    EXPECT_NEAR(r.qe, qe, 1e-6 * qe);
  }
  const std::vector<double>& beta = f.at(key + " beta");
  const std::vector<double>& se = f.at(key + " se");
  ASSERT_EQ(r.coefficients.size(), beta.size());
  for (std::size_t j = 0; j < beta.size(); ++j) {
    EXPECT_NEAR(r.coefficients[j].estimate, beta[j], 1e-6 * std::fabs(beta[j]));
    EXPECT_NEAR(r.coefficients[j].se, se[j], 1e-5 * se[j]);  // it follows the variances
  }
}

TEST(SamplingCovariance, SectionDAgreesWithMetaforOnSharedControlsAndCorrelatedStudies) {
  const auto figures = oracleFigures("multilevel_sampling_oracle.txt");
  SamplingRequest shared;
  shared.sharedControl = "control";
  shared.controlVariance = "cv";
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "tree");
    const MultilevelResult reml = fit("shared", shared, Estimation::kReml, dense);
    EXPECT_EQ(reml.dense, dense);
    EXPECT_EQ(reml.sampling->kind, SamplingKind::kSharedControl);
    EXPECT_EQ(reml.sampling->largestBlock, 4u);
    expectOracle(reml, figures, "shared REML");
    expectOracle(fit("shared", shared, Estimation::kMl, dense), figures, "shared ML");
  }
  // Clusters that span species: their blocks enter the tree through Woodbury's identity.
  SamplingRequest rho;
  rho.rho = -0.2;
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "tree");
    const MultilevelResult crossed = fit("crossed", rho, Estimation::kReml, dense);
    EXPECT_EQ(crossed.dense, dense);
    expectOracle(crossed, figures, "crossed REML");
  }
}

TEST(SamplingCovariance, SectionDAgreesWithMetaforOnTheMouraDataWithRho) {
  const auto figures = oracleFigures("multilevel_sampling_moura.txt");
  SamplingRequest rho;
  rho.rho = 0.5;
  const MultilevelResult moura = fit("moura", rho, Estimation::kReml, false);
  EXPECT_FALSE(moura.dense);
  expectOracle(moura, figures, "moura REML");
}

// A data file of two species, studies s1 (three effects) and s2 (two).
StudyTable smallTable() {
  return parseStudyTable(
      "species,yi,vi,study,arm,cv,cell\n"
      "a,0.1,0.04,s1,x,0.01,k1\n"
      "a,0.2,0.05,s1,x,0.01,k1\n"
      "a,0.3,0.06,s1,y,0.02,\n"
      "b,0.4,0.02,s2,x,0.015,k2\n"
      "b,0.5,0.03,s2,z,0.016,k2\n",
      "d.csv");
}

std::string vcovFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(SamplingCovariance, BuildsTheBlocksEachOptionAsks) {
  const StudyTable table = smallTable();
  SamplingRequest rho;
  rho.rho = 0.5;
  const SamplingCovariance byStudy = samplingCovariance(table, rho, "d.csv");
  ASSERT_EQ(byStudy.blocks.size(), 2u);
  EXPECT_EQ(byStudy.blocks[0].rows, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_DOUBLE_EQ(byStudy.blocks[0].covariance[1], 0.5 * std::sqrt(0.04 * 0.05));
  EXPECT_DOUBLE_EQ(byStudy.blocks[0].covariance[4], 0.05);
  SamplingRequest shared;
  shared.sharedControl = "arm";
  shared.controlVariance = "cv";
  const SamplingCovariance arms = samplingCovariance(smallTable(), shared, "d.csv");
  ASSERT_EQ(arms.blocks.size(), 1u);  // s1's arm x; s1's y and s2's x and z alone
  EXPECT_EQ(arms.blocks[0].cluster, "study s1, control x");
  EXPECT_DOUBLE_EQ(arms.blocks[0].covariance[1], 0.01);
  SamplingRequest file;
  file.vcovFile = vcovFile("v.csv", "cluster,row,row,cov\nA,1,2,0.01\nA,2,1,0.01\nA,3,3,0.06\n");
  const SamplingCovariance given = samplingCovariance(smallTable(), file, "d.csv");
  ASSERT_EQ(given.blocks.size(), 1u);
  EXPECT_EQ(given.blocks[0].rows, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(given.blocks[0].covariance,
            (std::vector<double>{0.04, 0.01, 0.0, 0.01, 0.05, 0.0, 0.0, 0.0, 0.06}));
  // Leaving records out (a refit, records without moderators, species off the tree) keeps the
  // covariances of those that remain, renumbered; a block of one is no block.
  const SamplingCovariance kept = keptRows(byStudy, {0, 2, 3});
  ASSERT_EQ(kept.blocks.size(), 1u);
  EXPECT_EQ(kept.blocks[0].rows, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(kept.blocks[0].covariance,
            (std::vector<double>{0.04, byStudy.blocks[0].covariance[2],
                                 byStudy.blocks[0].covariance[6], 0.06}));
  EXPECT_EQ(kept.kind, SamplingKind::kRho);
}

TEST(SamplingCovariance, RefusesAVTheFitCannotTake) {
  struct Case {
    const char* what;
    SamplingRequest request;
    std::vector<std::string> message;
  };
  SamplingRequest strong;
  strong.rho = -0.9;  // below −1/(b − 1) for s1's three effects
  SamplingRequest emptyCluster;
  emptyCluster.rho = 0.3;
  emptyCluster.rhoCluster = "cell";
  SamplingRequest sharedDiffers;
  sharedDiffers.sharedControl = "cell";
  sharedDiffers.controlVariance = "cv";
  const auto file = [](const char* name, const char* text) {
    SamplingRequest r;
    r.vcovFile = vcovFile(name, text);
    return r;
  };
  const std::vector<Case> cases = {
      {"not positive definite",
       strong,
       {"d.csv: the sampling covariance of cluster \"s1\" (records 1, 2, 3)",
        "not positive definite", "record 3 (line 4)"}},
      {"empty cluster", emptyCluster, {"d.csv line 4 (record 3): column \"cell\" is empty"}},
      {"two covariances of one control",
       sharedDiffers,
       {"d.csv line 6 (record 5)", "\"study s2, control k2\"", "record 4 (line 5)"}},
      {"no such record",
       file("a.csv", "A,1,9,0.01\n"),
       {"a.csv line 1: row \"9\" names no record", "records 1 to 5"}},
      {"two values for one pair",
       file("b.csv", "A,1,2,0.01\nA,2,1,0.02\n"),
       {"b.csv line 2: records 1 and 2 of cluster \"A\"", "on line 1"}},
      {"a record in two blocks",
       file("c.csv", "A,1,2,0.01\nB,2,3,0.01\n"),
       {"c.csv line 2: record 2 (line 3) lies in cluster \"A\" and in cluster \"B\""}},
      {"a wrong diagonal",
       file("e.csv", "A,1,1,0.5\n"),
       {"e.csv line 1: the diagonal entry \"0.5\" of record 1 (line 2)"}},
      {"a block not positive definite",
       file("f.csv", "A,4,5,0.5\n"),
       {"f.csv: the sampling covariance of cluster \"A\" (records 4, 5)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      samplingCovariance(smallTable(), c.request, "d.csv");
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      for (const std::string& part : c.message) {
        EXPECT_THAT(e.what(), HasSubstr(part));
      }
    }
  }
}

TEST(SamplingCovariance, OptionsTakeOneVWithSectionD) {
  const std::vector<std::string> files = {"t", "d"};
  const auto parsed = [&](std::vector<std::string> args) {
    args.insert(args.end(), files.begin(), files.end());
    return parseOptions(args);
  };
  const ParsedOptions rho = parsed({"--multilevel", "--rho", "-0.25", "--rho-cluster", "arm"});
  EXPECT_EQ(rho.error, "");
  EXPECT_EQ(*rho.options.rho, -0.25);
  EXPECT_EQ(rho.options.rhoCluster, "arm");
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--multilevel", "--rho", "1"}, "--rho takes a correlation strictly between -1 and 1"},
      {{"--multilevel", "--rho", "-1"}, "--rho takes a correlation strictly between -1 and 1"},
      {{"--multilevel", "--rho", "0.5x"}, "--rho takes a correlation strictly between -1 and 1"},
      {{"--multilevel", "--rho", "nan"}, "--rho takes a correlation strictly between -1 and 1"},
      {{"--rho", "0.5"}, "give --multilevel as well"},
      {{"--multilevel", "--rho-cluster", "arm"}, "give --rho as well"},
      {{"--multilevel", "--shared-control", "arm"}, "go together; give both"},
      {{"--multilevel", "--rho", "0.5", "--vcov", "v.csv"}, "give one of them"},
      {{"--robust", "CR2"}, "give --multilevel as well"},
      {{"--multilevel", "--robust", "CR3"}, "--robust takes CR1 or CR2, not \"CR3\""},
      {{"--multilevel", "--cluster", "lab"}, "give --robust as well"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.second);
    EXPECT_THAT(parsed(c.first).error, HasSubstr(c.second));
  }
}

}  // namespace
}  // namespace sylvara
