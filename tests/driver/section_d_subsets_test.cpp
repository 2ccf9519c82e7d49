#include "driver/section_d_subsets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "driver/run_flow.h"
#include "driver/section_d.h"
#include "driver/study_table.h"
#include "meta/model_averaging.h"
#include "multilevel/all_subsets.h"
#include "phylogeny/nexus_reader.h"
#include "scratch_directory.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// One line of tests/data/multilevel_subsets_oracle.txt, from metafor's rma.mv by ML
// (tests/oracle/multilevel_subsets_oracle.R).
struct OracleModel {
  double logLik = 0.0;
  double aicc = 0.0;
  std::size_t k = 0;
  std::size_t n = 0;
  std::vector<double> beta;
  std::vector<double> se;
};

// The oracle's models by their terms joined with "+" ("1" for the intercept alone).
std::map<std::string, OracleModel> readOracle() {
  std::map<std::string, OracleModel> models;
  std::ifstream file(kData + "/multilevel_subsets_oracle.txt");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string name;
    OracleModel m;
    words >> name >> m.logLik >> m.aicc >> m.k >> m.n;
    std::string word;
    std::vector<double>* into = &m.beta;
    while (words >> word) {
      if (word == "|") {
        into = &m.se;
      } else {
        into->push_back(std::stod(word));
      }
    }
    models[name] = m;
  }
  return models;
}

std::string oracleName(const AllSubsets& s, const SubsetModel& m) {
  std::string name;
  for (std::size_t t : m.terms) {
    name += (name.empty() ? "" : "+") + s.termNames[t];
  }
  return name.empty() ? "1" : name;
}

struct MouraSubsets {
  SectionDFit fit;
  AllSubsets subsets;
};

MouraSubsets fitMoura(unsigned threads) {
  const PhyloTree tree = readTreeFile(kData + "/multilevel_moura_tree.nwk").tree;
  const StudyTable table = readStudyTable(kData + "/multilevel_moura_subsets.csv");
  ModeratorRequest request;
  request.moderators = {"year", "dimensions", "field", "pooled"};
  request.allSubsets = true;
  MouraSubsets m{fitModeratedSectionD(tree, table, "data.csv", MultilevelOptions{}, request), {}};
  m.subsets =
      allSubsets(m.fit.phylogeny, m.fit.data, m.fit.result, MultilevelOptions{}, 4, threads);
  return m;
}

// Every model of the four moderators of the Moura et al. (2021) data, started from the REML
// fit's variances, against metafor's own ML fits: ℓ, AICc with the same k (coefficients and
// variances) and n, the coefficients; then the weights and averages from the oracle's figures.
TEST(SectionDSubsets, AgreeWithTheReferenceFitsOfEverySubsetOnMoura) {
  const std::map<std::string, OracleModel> oracle = readOracle();
  ASSERT_EQ(oracle.size(), 16u);
  const MouraSubsets m = fitMoura(3);
  const AllSubsets& s = m.subsets;
  ASSERT_EQ(s.models.size(), 16u);
  EXPECT_TRUE(s.notices.empty());
  std::vector<double> oracleAicc;
  for (const SubsetModel& model : s.models) {
    const OracleModel& o = oracle.at(oracleName(s, model));
    SCOPED_TRACE(oracleName(s, model));
    ASSERT_TRUE(model.fitted);
    EXPECT_NEAR(model.logLik, o.logLik, 1e-6);
    EXPECT_NEAR(model.aicc, o.aicc, 1e-6);
    EXPECT_EQ(model.parameters, o.k);
    EXPECT_EQ(s.effects, o.n);
    std::size_t c = 0;
    for (std::size_t j = 0; j < model.estimate.size(); ++j) {
      if (std::isnan(model.estimate[j])) {
        continue;
      }
      ASSERT_LT(c, o.beta.size());
      EXPECT_NEAR(model.estimate[j], o.beta[c], 1e-5 * o.se[c]);
      EXPECT_NEAR(model.se[j], o.se[c], 1e-5 * o.se[c]);
      ++c;
    }
    EXPECT_EQ(c, o.beta.size());
    oracleAicc.push_back(o.aicc);
  }
  // Ranked best first, with weights as the oracle's criteria give them.
  const std::vector<double> weights = akaikeWeights(oracleAicc);
  for (std::size_t i = 0; i < s.models.size(); ++i) {
    EXPECT_NEAR(s.models[i].weight, weights[i], 1e-6);
    if (i > 0) {
      EXPECT_LE(s.models[i - 1].aicc, s.models[i].aicc);
    }
  }
  EXPECT_EQ(s.models.front().deltaAicc, 0.0);
  // pooled=yes, the last design column, averaged by hand from the oracle's figures.
  double weight = 0.0;
  double sum = 0.0;
  std::vector<std::pair<double, const OracleModel*>> holding;
  for (std::size_t i = 0; i < s.models.size(); ++i) {
    const std::string name = oracleName(s, s.models[i]);
    if (name.find("pooled") != std::string::npos) {
      const OracleModel& o = oracle.at(name);
      holding.emplace_back(weights[i], &o);
      weight += weights[i];
      sum += weights[i] * o.beta.back();
    }
  }
  const double mean = sum / weight;
  double se = 0.0;
  for (const auto& [w, o] : holding) {
    se += w / weight * std::sqrt(o->se.back() * o->se.back() + std::pow(o->beta.back() - mean, 2));
  }
  const AveragedTerm& pooled = s.terms.back();
  EXPECT_EQ(pooled.name, "pooled");
  EXPECT_EQ(pooled.models, 8u);
  EXPECT_NEAR(pooled.weight, weight, 1e-6);
  EXPECT_NEAR(pooled.coefficients.front().average.estimate, mean, 1e-6);
  EXPECT_NEAR(pooled.coefficients.front().average.se, se, 1e-6);
  EXPECT_NEAR(pooled.coefficients.front().average.fullEstimate, sum, 1e-6);
  EXPECT_EQ(s.terms.front().name, "intercept");
  EXPECT_NEAR(s.terms.front().weight, 1.0, 1e-12);

  // The workers change nothing: every figure alike on one thread.
  const AllSubsets one = fitMoura(1).subsets;
  ASSERT_EQ(one.models.size(), s.models.size());
  for (std::size_t i = 0; i < s.models.size(); ++i) {
    EXPECT_EQ(one.models[i].terms, s.models[i].terms);
    EXPECT_EQ(one.models[i].logLik, s.models[i].logLik);
    EXPECT_EQ(one.models[i].weight, s.models[i].weight);
    for (std::size_t j = 0; j < s.models[i].estimate.size(); ++j) {
      const double a = one.models[i].estimate[j];
      const double b = s.models[i].estimate[j];
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << j;
    }
  }
}

TEST(SectionDSubsets, RefusesMoreThanTheMostModelsUnlessTheTermsAreBounded) {
  ModeratorDesign design;
  design.terms.resize(15);
  EXPECT_NO_THROW(checkSubsetCount(design, 0, "data.csv"));
  design.terms.resize(16);
  try {
    checkSubsetCount(design, 0, "data.csv");
    ADD_FAILURE() << "16 terms were accepted";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("data.csv: section D's --all-subsets would fit 65536 models "
                                    "(every subset of 16 terms), more than 32768; give "
                                    "--max-terms N"));
  }
  EXPECT_NO_THROW(checkSubsetCount(design, 3, "data.csv"));
}

using SectionDSubsetsRun = InScratchDirectory;

// The crossed fixture with `terms` numeric moderator columns m0, m1, … (each effect's record
// number times a prime, so that no column repeats another), and the --mods list naming them.
std::string writeModerated(std::size_t terms, std::string* mods) {
  std::ifstream in(kData + "/multilevel_crossed_data.csv");
  std::ofstream out("data.csv");
  std::string line;
  std::getline(in, line);
  out << line;
  for (std::size_t j = 0; j < terms; ++j) {
    out << ",m" << j;
    *mods += (j == 0 ? "m" : ",m") + std::to_string(j);
  }
  out << '\n';
  const int primes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53};
  for (int record = 1; std::getline(in, line); ++record) {
    out << line;
    for (std::size_t j = 0; j < terms; ++j) {
      out << ',' << (record * record * primes[j]) % 97;
    }
    out << '\n';
  }
  return "data.csv";
}

std::string fileText(const char* name) {
  std::ifstream in(name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The whole run: the report's two tables, every model in the JSON and the CSV, and with
// --max-terms only the models that small.
TEST_F(SectionDSubsetsRun, ReportsEveryModelInEachOutput) {
  std::string mods;
  const std::string data = writeModerated(2, &mods);
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  ASSERT_EQ(runMain({"--no-report", "--no-wait", "--multilevel", "--mods", mods, "--all-subsets",
                     "--max-terms", "1", "--json", "d.json", "--csv", "d.csv",
                     kData + "/multilevel_crossed_tree.nwk", data},
                    env),
            0)
      << err.str();
  // The group code joins the two columns as a third term: 1 + 3 models of at most one term.
  EXPECT_THAT(out.str(), HasSubstr("Models of every subset of the moderators of at most 1 term "
                                   "(ML, n = 53), by AICc."));
  EXPECT_THAT(out.str(), HasSubstr("intercept only"));
  EXPECT_THAT(out.str(), HasSubstr("Model-averaged coefficients"));
  const std::string json = fileText("d.json");
  EXPECT_THAT(json, HasSubstr("\"allSubsets\": {"));
  EXPECT_THAT(json, HasSubstr("\"maxTerms\": 1,"));
  const std::string csv = fileText("d.csv");
  std::size_t rows = 0;
  for (std::size_t at = csv.find("D,ML,subset,"); at != std::string::npos;
       at = csv.find("D,ML,subset,", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 4u);
  EXPECT_THAT(csv, HasSubstr("D,ML,averaged,m1,"));
  EXPECT_THAT(csv, HasSubstr("D,ML,averaged-full,m1,"));
}

// Sixteen terms make 65 536 models: the run stops before section D is fitted, exit status 1.
TEST_F(SectionDSubsetsRun, RefusesTooManyModelsBeforeFitting) {
  std::string mods;
  const std::string data = writeModerated(15, &mods);  // and the group code
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  EXPECT_EQ(runMain({"--no-report", "--no-wait", "--multilevel", "--mods", mods, "--all-subsets",
                     kData + "/multilevel_crossed_tree.nwk", data},
                    env),
            1);
  EXPECT_THAT(err.str(), HasSubstr("would fit 65536 models (every subset of 16 terms)"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("RESULTS SECTION D")));
}

}  // namespace
}  // namespace sylvara
