#include "multilevel/location_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "meta/moderators.h"
#include "multilevel/multilevel_analysis.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {
namespace {

const std::string kData = SYLVARA_TEST_DATA_DIR;

std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The heteroscedastic fixture on the nested tree, with its columns x and habitat.
struct ScaleFixture {
  PhyloTree tree;
  MultilevelData data;
  std::vector<ModeratorColumn> columns;  // x, habitat
};

ScaleFixture readFixture() {
  ScaleFixture f;
  f.tree = readNewick(kData + "/multilevel_nested_tree.nwk");
  std::map<std::string, std::size_t> tipOf;
  const std::vector<std::string> names = tipNames(f.tree);
  for (std::size_t s = 0; s < names.size(); ++s) {
    tipOf[names[s]] = s;
  }
  f.columns = {{"x", {}, false}, {"habitat", {}, true}};
  std::map<std::string, std::size_t> studyOf;
  std::ifstream in(kData + "/multilevel_scale_data.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::vector<std::string> v = csvFields(line);
    f.data.effects.push_back(std::stod(v.at(1)));
    f.data.structure.species.push_back(tipOf.at(v.at(0)));
    f.data.structure.variances.push_back(std::stod(v.at(2)));
    f.data.structure.study.push_back(studyOf.emplace(v.at(4), studyOf.size()).first->second);
    f.data.group.push_back(0);
    f.data.records.push_back(f.data.records.size());
    f.columns[0].values.push_back(v.at(5));
    f.columns[1].values.push_back(v.at(6));
  }
  f.data.structure.studyCount = studyOf.size();
  f.data.groupLabels = {"1"};
  return f;
}

std::map<std::string, double> readOracle() {
  std::map<std::string, double> figures;
  std::ifstream in(kData + "/multilevel_scale_oracle.txt");
  std::string key;
  double value = 0.0;
  while (in >> key >> value) {
    figures[key] = value;
  }
  return figures;
}

MultilevelOptions levels(std::vector<bool> fitted) {
  MultilevelOptions o;
  o.levels = std::move(fitted);
  o.intervals = false;
  o.phylogenyTest = false;
  return o;
}

// γ, their SEs and ℓ against metafor's rma(scale = ~ ...) on the observation level alone, and
// against a dense REML likelihood maximised by optim with the phylogeny and species levels.
TEST(LocationScale, FitMatchesTheOracles) {
  const ScaleFixture f = readFixture();
  const std::map<std::string, double> oracle = readOracle();
  struct Case {
    const char* key;
    std::vector<std::size_t> columns;
    std::vector<bool> levels;
    double tolerance;
  };
  const Case kCases[] = {
      {"single_x", {0}, {false, false, false, true}, 1e-6},
      {"single_habitat", {1}, {false, false, false, true}, 1e-6},
      {"multi", {0, 1}, {true, true, false, true}, 1e-5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    MultilevelData data = f.data;
    std::vector<ModeratorColumn> columns;
    for (std::size_t j : c.columns) {
      columns.push_back(f.columns[j]);
    }
    data.scale = moderatorDesign(columns, data.effects.size());
    for (bool dense : {false, true}) {
      SCOPED_TRACE(dense ? "dense" : "tree");
      MultilevelOptions options = levels(c.levels);
      options.dense = dense;
      const MultilevelResult r = multilevelMetaAnalysis(f.tree, data, options);
      ASSERT_TRUE(r.scale);
      const std::string key = c.key;
      EXPECT_NEAR(r.logLik, oracle.at(key + "_logLik"), c.tolerance);
      ASSERT_EQ(r.scale->coefficients.size(), c.columns.size() + 1);
      for (std::size_t j = 0; j < r.scale->coefficients.size(); ++j) {
        const ScaleCoefficient& g = r.scale->coefficients[j];
        EXPECT_NEAR(g.estimate, oracle.at(key + "_gamma" + std::to_string(j)), c.tolerance);
        EXPECT_NEAR(g.se, oracle.at(key + "_se" + std::to_string(j)), c.tolerance);
      }
      EXPECT_FALSE(r.scale->diverged);
      if (key != "multi") {
        EXPECT_NEAR(r.scale->lrt, oracle.at(key + "_lrt"), 2e-6);
        EXPECT_NEAR(r.coefficients[0].estimate, oracle.at(key + "_mean"), c.tolerance);
        EXPECT_NEAR(r.coefficients[0].se, oracle.at(key + "_meanSE"), c.tolerance);
      } else {
        EXPECT_NEAR(r.sigma2[kPhylogenyLevel], oracle.at("multi_sigma2_phylogeny"), 1e-5);
        EXPECT_NEAR(r.sigma2[kSpeciesLevel], oracle.at("multi_sigma2_species"), 1e-5);
      }
    }
  }
}

// A scale column in large units (x times 10⁶: an area in m² rather than km²) is the same model:
// γ divided by 10⁶, the likelihood and the test unchanged, rather than steps that overflow σ²ᵢ.
TEST(LocationScale, ColumnUnitsOnlyRescaleTheirCoefficient) {
  const ScaleFixture f = readFixture();
  MultilevelData data = f.data;
  data.scale = moderatorDesign({f.columns[0]}, data.effects.size());
  ModeratorColumn large = f.columns[0];
  for (std::string& v : large.values) {
    v = std::to_string(std::stod(v) * 1e6);
  }
  MultilevelData scaled = f.data;
  scaled.scale = moderatorDesign({large}, scaled.effects.size());
  const MultilevelOptions options = levels({true, true, false, true});
  const MultilevelResult r = multilevelMetaAnalysis(f.tree, data, options);
  const MultilevelResult rs = multilevelMetaAnalysis(f.tree, scaled, options);
  ASSERT_TRUE(r.scale && rs.scale);
  EXPECT_NEAR(rs.logLik, r.logLik, 1e-8);
  EXPECT_NEAR(rs.scale->lrt, r.scale->lrt, 1e-6);
  EXPECT_NEAR(rs.scale->coefficients[1].estimate * 1e6, r.scale->coefficients[1].estimate,
              1e-6 * std::fabs(r.scale->coefficients[1].estimate));
  EXPECT_NEAR(rs.scale->coefficients[0].estimate, r.scale->coefficients[0].estimate, 1e-6);
}

// A group whose effects fit the mean exactly drives its σ²ᵢ towards 0: γ diverges, and the fit
// says so instead of reporting a boundary value as an estimate.
TEST(LocationScale, DivergingScaleCoefficientIsNoticed) {
  ScaleFixture f = readFixture();
  for (std::size_t i = 0; i < f.data.effects.size(); ++i) {
    if (f.columns[1].values[i] == "land") {
      f.data.effects[i] = 0.5;
      f.data.structure.variances[i] = 1e-4;
    }
  }
  f.data.scale = moderatorDesign({f.columns[1]}, f.data.effects.size());
  const MultilevelResult r =
      multilevelMetaAnalysis(f.tree, f.data, levels({false, false, false, true}));
  ASSERT_TRUE(r.scale);
  EXPECT_TRUE(r.scale->diverged);
  bool noticed = false;
  for (const MultilevelNotice& n : r.modelNotices) {
    noticed = noticed || n.error.find("diverge") != std::string::npos;
  }
  EXPECT_TRUE(noticed);
}

TEST(LocationScale, ScaleWithoutAnObservationLevelOrResidualDfIsRefused) {
  ScaleFixture f = readFixture();
  f.data.scale = moderatorDesign({f.columns[0]}, f.data.effects.size());
  EXPECT_THROW(multilevelMetaAnalysis(f.tree, f.data, levels({true, true, false, false})),
               InputError);
}

}  // namespace
}  // namespace sylvara
