#include "meta/group_design.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta/linear_algebra.h"

namespace sylvara {
namespace {

TEST(GroupDesign, OrdersGroupsByFirstAppearanceAndComparesTexts) {
  const std::vector<std::string> codes = {"3", "1", "3", "2", "10", "1"};
  EXPECT_EQ(uniqueGroups(codes), (std::vector<std::string>{"3", "1", "2", "10"}));
  EXPECT_EQ(countGroupMembers(codes, "1"), 2);
  EXPECT_EQ(countGroupMembers(codes, "10"), 1);
  EXPECT_EQ(countGroupMembers(codes, "4"), 0);

  const GroupDesign design = makeGroupDesign(codes);
  EXPECT_EQ(design.labels, uniqueGroups(codes));
  EXPECT_EQ(design.groupOf, (std::vector<std::size_t>{0, 1, 0, 2, 3, 1}));
  EXPECT_EQ(design.members[1], (std::vector<std::size_t>{1, 5}));

  const NEWMAT::Matrix x = groupIndicatorMatrix(codes, design.labels);
  ASSERT_EQ(x.Nrows(), 6);
  ASSERT_EQ(x.Ncols(), 4);
  const double expected[6][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0},
                                 {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(x(i + 1, j + 1), expected[i][j]) << i << "," << j;
    }
  }
}

TEST(GroupDesign, SplitsNonAdjacentStudiesKeepingEffectsAndVariancesPaired) {
  NEWMAT::ColumnVector y = filledColumn(5, 0.0);
  NEWMAT::ColumnVector v = filledColumn(5, 0.0);
  const double effects[] = {0.1, 0.2, 0.3, 0.4, 0.5};
  const double variances[] = {1.0, 2.0, 3.0, 4.0, 5.0};
  for (int i = 0; i < 5; ++i) {
    y(i + 1) = effects[i];
    v(i + 1) = variances[i];
  }
  const std::vector<GroupData> groups = splitByGroup(y, v, {"7", "-1", "7", "7", "8"});
  ASSERT_EQ(groups.size(), 3u);
  const GroupData& first = groups[0];
  ASSERT_EQ(first.effects.Nrows(), 3);
  const double firstEffects[] = {0.1, 0.3, 0.4};
  const double firstVariances[] = {1.0, 3.0, 4.0};
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(first.effects(p + 1), firstEffects[p]);
    EXPECT_EQ(first.intercept(p + 1), 1.0);
    for (int q = 0; q < 3; ++q) {
      EXPECT_EQ(first.variances(p + 1, q + 1), p == q ? firstVariances[p] : 0.0);
    }
  }
  // A single-study group has 1 × 1 members.
  EXPECT_EQ(groups[1].variances.Nrows(), 1);
  EXPECT_EQ(groups[1].variances(1, 1), 2.0);
  EXPECT_EQ(groups[2].effects(1), 0.5);

  const NEWMAT::Matrix d = varianceMatrix(v);
  for (int i = 1; i <= 5; ++i) {
    for (int j = 1; j <= 5; ++j) {
      EXPECT_EQ(d(i, j), i == j ? variances[i - 1] : 0.0);
    }
  }
}

}  // namespace
}  // namespace sylvara
