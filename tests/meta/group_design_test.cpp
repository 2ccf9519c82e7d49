#include "meta/group_design.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sylvara {
namespace {

TEST(GroupDesign, OrdersGroupsByFirstAppearanceAndComparesTexts) {
  // "1" and "10" are different groups; non-adjacent studies of a group are gathered in order.
  const std::vector<std::string> codes = {"3", "1", "3", "2", "10", "1"};
  const GroupDesign design = makeGroupDesign(codes);
  EXPECT_EQ(design.labels, (std::vector<std::string>{"3", "1", "2", "10"}));
  EXPECT_EQ(design.groupOf, (std::vector<std::size_t>{0, 1, 0, 2, 3, 1}));
  EXPECT_EQ(design.members, (std::vector<std::vector<std::size_t>>{{0, 2}, {1, 5}, {3}, {4}}));
  EXPECT_EQ(design.studyCount(), 6u);
  EXPECT_EQ(design.groupCount(), 4u);
}

}  // namespace
}  // namespace sylvara
