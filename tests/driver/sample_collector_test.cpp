#include "driver/sample_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "meta/rubin_rules.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

PooledRow row(const std::string& label, int count, double mean, double variance) {
  PooledRow r;
  r.label = label;
  r.count = count;
  r.estimate.mean = mean;
  r.estimate.variance = variance;
  return r;
}

GroupHeterogeneity group(const std::string& label, int count, double q) {
  GroupHeterogeneity g;
  g.label = label;
  g.count = count;
  g.test.q = q;
  return g;
}

// Section A with groups "3" (4 studies) and "1" (6 studies), in that order.
AnalysisResult sectionA() {
  AnalysisResult a;
  a.fixedAll = row("", 10, 0.0, 1.0);
  a.fixedGroups = {row("3", 4, 0.0, 1.0), row("1", 6, 0.0, 1.0)};
  return a;
}

// One tree whose groups come in the order its tips bring them, as each tree's do.
TreeOutcome tree(std::size_t position, double shift, bool reversed) {
  TreeOutcome t;
  t.tree = position;
  AnalysisResult& b = t.phylogenetic;
  b.fixedAll = row("", 10, 0.30 + shift, 0.010);
  b.randomAll = row("", 10, 0.35 + shift, 0.020);
  std::vector<PooledRow> fixed = {row("3", 4, 0.5 + shift, 0.04), row("1", 6, 0.1 - shift, 0.03)};
  std::vector<PooledRow> random = {row("3", 4, 0.6 + shift, 0.05), row("1", 6, 0.2 - shift, 0.04)};
  std::vector<GroupHeterogeneity> groups = {group("3", 4, 5.0 + shift), group("1", 6, 9.0)};
  if (reversed) {
    std::swap(fixed[0], fixed[1]);
    std::swap(random[0], random[1]);
    std::swap(groups[0], groups[1]);
  }
  b.fixedGroups = fixed;
  b.randomGroups = random;
  b.groups = groups;
  b.within.q = 14.0 + shift;
  b.total = 20.0 + 10.0 * shift;
  t.comparison.phylogenetic.aicFixed = 50.0 + shift;
  return t;
}

TEST(SampleCollector, PoolsEachGroupByItsLabelWhateverTheOrderOfATreesGroups) {
  SampleCollector collector(sectionA(), SampleSettings{}, false, false);
  collector.add(tree(1, 0.00, false));
  collector.add(tree(2, 0.06, true));
  collector.add(tree(3, -0.03, false));
  const PooledSample p = collector.finish().pooled;
  EXPECT_EQ(p.trees, 3u);
  ASSERT_EQ(p.fixedGroups.size(), 2u);
  EXPECT_EQ(p.fixedGroups[0].label, "3");  // section A's order
  EXPECT_EQ(p.fixedGroups[1].label, "1");
  const RubinPooled all = poolByRubin({0.30, 0.36, 0.27}, {0.010, 0.010, 0.010}, 9.0);
  EXPECT_EQ(p.fixedAll.rubin.mean, all.mean);
  EXPECT_EQ(p.fixedAll.rubin.df, all.df);
  const RubinPooled three = poolByRubin({0.5, 0.56, 0.47}, {0.04, 0.04, 0.04}, 3.0);
  EXPECT_EQ(p.fixedGroups[0].rubin.mean, three.mean);
  EXPECT_EQ(p.fixedGroups[0].rubin.upper, three.upper);
  EXPECT_EQ(p.fixedGroups[0].count, 4);
  const RubinPooled one = poolByRubin({0.2, 0.14, 0.23}, {0.04, 0.04, 0.04}, 5.0);
  EXPECT_EQ(p.randomGroups[1].rubin.mean, one.mean);
  EXPECT_EQ(p.randomGroups[1].rubin.totalVariance, one.totalVariance);
  EXPECT_NEAR(p.groups[0].spread.median, 5.0, 1e-15);
  EXPECT_EQ(p.groups[1].spread.upper, 9.0);
  EXPECT_NEAR(p.total.mean, 20.1, 1e-12);
  // AIC 49.97, 50.00, 50.06: the 97.5% quantile at h = 2·0.975 = 1.95 is 50.00 + 0.95·0.06.
  EXPECT_NEAR(p.aicFixed.upper, 50.057, 1e-12);
}

TEST(SampleCollector, RefusesATreeWhoseGroupsAreNotThoseOfSectionA) {
  SampleCollector collector(sectionA(), SampleSettings{}, false, false);
  TreeOutcome stranger = tree(4, 0.0, false);
  stranger.phylogenetic.fixedGroups[1].label = "2";
  try {
    collector.add(stranger);
    ADD_FAILURE() << "a tree with a group of its own was pooled";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("tree 4: section B has a group 2 that section A does not"));
  }
  TreeOutcome fewer = tree(5, 0.0, false);
  fewer.phylogenetic.randomGroups[0].count = 3;
  EXPECT_THROW(collector.add(fewer), InputError);
  EXPECT_EQ(collector.trees(), 0u);
}

// Section D with one coefficient over k = 10 effects, a model of evolution whose θ̂ is `theta`
// (none: a flat profile) and two scale coefficients.
TreeOutcome treeWithModels(std::size_t position, std::optional<double> theta, double gamma,
                           double se) {
  TreeOutcome t = tree(position, 0.0, false);
  MultilevelResult d;
  d.effects = 10;
  d.coefficients.resize(1);
  d.coefficients[0].name = "overall mean";
  d.coefficients[0].effects = 10;
  d.coefficients[0].se = 0.1;
  EvolutionSummary e;
  e.model = EvolutionModel::kOrnsteinUhlenbeck;
  e.identified = theta.has_value();
  e.estimate = theta;
  d.evolution = e;
  LocationScale scale;
  scale.coefficients = {{"intercept", -1.0, 0.5}, {"x", gamma, se}};
  d.scale = scale;
  t.multilevel = d;
  return t;
}

TEST(SampleCollector, SpreadsTheParameterOfEvolutionOverTheTreesThatIdentifyIt) {
  SampleSettings settings;
  settings.multilevel = true;
  SampleCollector collector(sectionA(), settings, false, false);
  collector.add(treeWithModels(4, 0.2, 0.3, 0.1));
  collector.add(treeWithModels(5, std::nullopt, 0.5, 0.2));
  collector.add(treeWithModels(6, 0.6, 0.4, 0.1));
  collector.add(treeWithModels(7, std::nullopt, 0.2, 0.1));
  collector.add(treeWithModels(8, 0.1, 0.6, 0.3));
  const PooledSample p = collector.finish().pooled;
  ASSERT_TRUE(p.evolution && p.evolution->estimate);
  EXPECT_EQ(p.evolution->model, EvolutionModel::kOrnsteinUhlenbeck);
  EXPECT_EQ(p.evolution->identified, 3u);
  EXPECT_EQ(p.evolution->notIdentified, (std::vector<std::size_t>{5, 7}));
  // 0.1, 0.2, 0.6: the median 0.2; the 97.5% quantile at h = 2·0.975 = 1.95, 0.2 + 0.95·0.4.
  EXPECT_NEAR(p.evolution->estimate->median, 0.2, 1e-15);
  EXPECT_NEAR(p.evolution->estimate->upper, 0.58, 1e-15);
  EXPECT_NEAR(p.evolution->estimate->lower, 0.1 + 0.05 * 0.1, 1e-15);
  // γ on every tree, flat profile or not: ν_com = k − p − s = 10 − 1 − 2.
  ASSERT_EQ(p.scale.size(), 2u);
  EXPECT_EQ(p.scale[1].name, "x");
  const RubinPooled x = poolByRubin({0.3, 0.5, 0.4, 0.2, 0.6}, {0.01, 0.04, 0.01, 0.01, 0.09}, 7.0);
  EXPECT_EQ(p.scale[1].rubin.mean, x.mean);
  EXPECT_EQ(p.scale[1].rubin.totalVariance, x.totalVariance);
  EXPECT_EQ(p.scale[1].rubin.df, x.df);
  EXPECT_NEAR(p.scale[1].rubin.mean, 0.4, 1e-15);
}

TEST(SampleCollector, RefusesATreeWhoseModelOfEvolutionOrScaleIsNotTheFirstTrees) {
  SampleSettings settings;
  settings.multilevel = true;
  TreeOutcome lambda = treeWithModels(2, 0.5, 0.1, 0.1);
  lambda.multilevel->evolution->model = EvolutionModel::kLambda;
  TreeOutcome brownian = treeWithModels(2, 0.5, 0.1, 0.1);
  brownian.multilevel->evolution.reset();
  TreeOutcome otherScale = treeWithModels(2, 0.5, 0.1, 0.1);
  otherScale.multilevel->scale->coefficients[1].name = "z";
  TreeOutcome noScale = treeWithModels(2, 0.5, 0.1, 0.1);
  noScale.multilevel->scale.reset();
  for (const TreeOutcome& other : {lambda, brownian, otherScale, noScale}) {
    SampleCollector collector(sectionA(), settings, false, false);
    collector.add(treeWithModels(1, 0.5, 0.1, 0.1));
    try {
      collector.add(other);
      ADD_FAILURE() << "a tree of another model was pooled";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr("tree 2: section D does not have the method"));
    }
  }
}

}  // namespace
}  // namespace sylvara
