#include "driver/tree_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "driver/options.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

TEST(TreeSelection, ReadsAllAFirstCountAndARange) {
  struct Case {
    const char* text;
    std::size_t first;
    std::size_t last;
  };
  const Case kCases[] = {
      {"all", 1, 0}, {"50", 1, 50}, {"1", 1, 1}, {"101-200", 101, 200}, {"7-7", 7, 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<TreeSelection> s = parseTreeSelection(c.text, &error);
    ASSERT_TRUE(s.has_value()) << error;
    EXPECT_EQ(s->first, c.first);
    EXPECT_EQ(s->last, c.last);
  }
  EXPECT_EQ(selectionText({1, 0}), "all");
  EXPECT_EQ(selectionText({3, 9}), "3-9");
}

TEST(TreeSelection, RejectsAnythingElse) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"0", "takes all, a number of trees N or a range FROM-TO"},
      {"-5", "takes all"},
      {"0-5", "takes all"},
      {"5-", "takes all"},
      {"1-2-3", "takes all"},
      {"+3", "takes all"},
      {" 3", "takes all"},
      {"All", "takes all"},
      {"99999999999999999999", "takes all"},
      {"9-3", "--trees 9-3 ends before it starts"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parseTreeSelection(c.text, &error).has_value());
    EXPECT_THAT(error, HasSubstr(c.message));
  }
}

TEST(TreeSelection, OptionsTakeTreesAndThreads) {
  const ParsedOptions ok = parseOptions({"--trees", "2-9", "--threads=3", "t.nex", "d.txt"});
  ASSERT_EQ(ok.error, "");
  ASSERT_TRUE(ok.options.trees.has_value());
  EXPECT_EQ(ok.options.trees->first, 2u);
  EXPECT_EQ(ok.options.trees->last, 9u);
  EXPECT_EQ(ok.options.threads, 3);
  EXPECT_FALSE(parseOptions({"t.nex", "d.txt"}).options.trees.has_value());
  EXPECT_EQ(parseOptions({"--trees=all"}).options.trees->last, 0u);

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case kCases[] = {
      {{"--trees"}, "--trees needs all, a number of trees N or a range FROM-TO"},
      {{"--trees="}, "--trees needs all"},
      {{"--trees", "x"}, "--trees takes all"},
      {{"--threads"}, "--threads needs a number of threads"},
      {{"--threads", "0"}, "--threads takes a whole number from 1 to 4096, not \"0\""},
      {{"--threads=2x"}, "--threads takes a whole number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_THAT(parseOptions(c.args).error, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace sylvara
