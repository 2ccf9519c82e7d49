#include "driver/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace sylvara {
namespace {

TEST(Options, ReadmeTableIsTheOneDeclared) {
  std::ifstream file(SYLVARA_SOURCE_DIR "/README.md");
  ASSERT_TRUE(file) << "README.md not found";
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  const std::string open = "generated from driver/options.cpp";
  const std::string close = "<!-- end of option table -->";
  const std::size_t markerLine = readme.find(open);
  ASSERT_NE(markerLine, std::string::npos) << "the opening marker is missing";
  const std::size_t begin = readme.find('\n', markerLine) + 1;
  const std::size_t end = readme.find(close, begin);
  ASSERT_NE(end, std::string::npos) << "the closing marker is missing";
  EXPECT_EQ(readme.substr(begin, end - begin), optionTableMarkdown())
      << "paste the table optionTableMarkdown() gives between the markers of README.md";
}

// A name too long for the help column puts its help on the next line, in the column, instead
// of running into it.
TEST(Options, UsageTextPutsTheHelpOfALongNameOnTheNextLine) {
  EXPECT_THAT(usageText(), ::testing::HasSubstr("  --control-variance NAME\n" +
                                                std::string(22, ' ') + "the column of"));
}

TEST(Options, ReadsAMemoryLimitInBinaryUnits) {
  const struct {
    const char* value;
    double bytes;  // 0: refused
  } cases[] = {{"8G", 8.0 * (1 << 30)},
               {"512m", 512.0 * (1 << 20)},
               {"1.5G", 1.5 * (1 << 30)},
               {"4096", 4096.0},
               {"2X", 0.0},
               {"-1G", 0.0},
               {"0", 0.0},
               {"G", 0.0},
               {"1GB", 0.0}};
  for (const auto& c : cases) {
    const ParsedOptions parsed = parseOptions({"--memory-limit", c.value, "t", "d"});
    if (c.bytes > 0.0) {
      EXPECT_EQ(parsed.error, "") << c.value;
      EXPECT_EQ(parsed.options.memoryLimit, c.bytes) << c.value;
    } else {
      EXPECT_EQ(parsed.error, std::string("--memory-limit takes a size such as 8G, 512M or 1.5G, "
                                          "not \"") +
                                  c.value + "\"");
    }
  }
}

TEST(Options, RejectsAnOutputGivenTwice) {
  for (const char* option : {"--json", "--csv", "--plot", "--funnel", "--orchard"}) {
    SCOPED_TRACE(option);
    const std::string name = option;
    const std::vector<std::string> args = {"--multilevel", name, "a", name + "=b", "t", "d"};
    EXPECT_EQ(parseOptions(args).error,
              name + " is given twice; a run writes each output to one file");
  }
  // A setting given twice still takes its last value, a list gathers both.
  const Options o =
      parseOptions({"--multilevel", "--threads", "2", "--threads=3", "--mods", "a", "--mods=b,c"})
          .options;
  EXPECT_EQ(o.threads, 3);
  EXPECT_EQ(o.moderators, (std::vector<std::string>{"a", "b", "c"}));
}

// The edges of the grammar where a general option library reads the line otherwise.
TEST(Options, KeepsTheSpellingsAndTheFirstErrorInOrder) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case kCases[] = {
      {{"--json=", "t", "d"}, "--json needs a file name"},
      {{"--charset", "utf-8"}, "--charset takes cp437 or utf-8, not \"--charset\""},
      {{"--charsets=utf-8"}, "--charset takes cp437 or utf-8, not \"--charsets=utf-8\""},
      {{"-hx"}, "unknown option \"-hx\""},
      {{"--dense=1"}, "unknown option \"--dense=1\""},
      {{"--help", "--bogus"}, "unknown option \"--bogus\""},
      {{"--bogus", "--threads", "0"}, "unknown option \"--bogus\""},
      {{"--threads", "0", "--bogus"}, "--threads takes a whole number from 1 to 4096, not \"0\""},
      {{"--threads", "0x10"}, "--threads takes a whole number from 1 to 4096, not \"0x10\""},
      {{"--clade-size", "--multilevel"},
       "--clade-size takes a whole number of species from 2 to 4096, not \"--multilevel\""},
      {{"--trees="}, "--trees needs all, a number of trees N or a range FROM-TO"},
      {{"--", "-h"}, "two file names are needed, TREE_FILE and DATA_FILE, not 1"},
      {{"-h", "--charset=utf8", "--no-wait", "-", "d"}, ""},
      {{"--multilevel", "--test", "F"}, "--test takes z or t, not \"F\""},
      {{"--multilevel", "--test=t", "--dfs", "between"},
       "--dfs takes residual or contain, not \"between\""},
      {{"--multilevel", "--dfs", "contain"},
       "--dfs chooses the degrees of freedom of the t test; give --test t as well"},
      {{"--test", "t"},
       "--test, --dfs and --levels choose how section D is fitted; give --multilevel as well"},
      {{"--multilevel", "--levels", "study,obs"},
       "--levels takes phylogeny, species, study or observation, separated by commas, not "
       "\"study,obs\""},
      {{"--multilevel", "--levels", "study,"},
       "--levels takes phylogeny, species, study or observation, separated by commas, not "
       "\"study,\""},
      {{"--multilevel", "--levels", "study,study"}, "--levels names study twice"},
      {{"--multilevel", "--levels=study,observation", "--test", "t", "--dfs=contain"}, ""},
      {{"--multilevel", "--mods", "a", "--all-subsets", "--max-terms", "0"},
       "--max-terms takes a whole number of terms from 1 to 4096, not \"0\""},
      {{"--multilevel", "--mods", "a", "--max-terms", "2"},
       "--max-terms bounds the models of --all-subsets; give --all-subsets as well"},
      {{"--multilevel", "--all-subsets"},
       "--all-subsets fits the subsets of section D's moderators; give --multilevel and --mods "
       "as well"},
      {{"--multilevel", "--mods", "a", "--all-subsets", "--trees", "all"},
       "--all-subsets fits one tree's models; it cannot be given with --trees"},
      {{"--multilevel", "--mods=a,b", "--all-subsets", "--max-terms=1"}, ""},
      {{"--multilevel", "--evolution", "Lambda"},
       "--evolution takes BM, lambda, kappa, delta or OU, not \"Lambda\""},
      {{"--evolution=OU"},
       "--evolution and --lambda-above-one shape section D's phylogeny level; give "
       "--multilevel as well"},
      {{"--multilevel", "--evolution=kappa", "--lambda-above-one"},
       "--lambda-above-one widens the range of lambda; give --evolution lambda as well"},
      {{"--multilevel", "--evolution=delta", "--levels", "species,observation"},
       "--evolution shapes the phylogeny level, which --levels leaves out"},
      {{"--multilevel", "--evolution=OU", "--clade-size", "3"},
       "--sensitivity refits on pruned trees, which lose OU's stationary root; it cannot be "
       "combined with --evolution OU"},
      {{"--multilevel", "--evolution=OU", "--trees", "all"}, ""},
      {{"--multilevel", "--evolution=lambda", "--lambda-above-one", "--levels=phylogeny,study"},
       ""},
      {{"--multilevel", "--evolution=BM", "--trees", "all"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(parseOptions(c.args).error, c.error);
  }
  // A value is the next argument whatever it looks like.
  const ParsedOptions taken = parseOptions({"--json", "--csv", "--", "--plot", "d"});
  EXPECT_EQ(taken.error, "");
  EXPECT_EQ(taken.options.jsonFile, "--csv");
  EXPECT_EQ(taken.options.csvFile, "");
  EXPECT_EQ(taken.options.files, (std::vector<std::string>{"--plot", "d"}));
}

}  // namespace
TEST(Options, ScaleModeratorsNeedSectionDAndNoneOfTheRefits) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--scale-mods", "x", "t", "d"}, "--scale-mods belongs to section D"},
      {{"--multilevel", "--scale-mods", "x", "--robust", "CR1", "t", "d"},
       "which --sensitivity, --clade-size, --bias-tests and --robust do not take"},
      {{"--multilevel", "--scale-mods", "x", "--bias-tests", "t", "d"}, "--bias-tests"},
      {{"--multilevel", "--scale-mods", "x,z", "t", "d"}, ""},
      {{"--multilevel", "--scale-mods", "x,z", "--trees", "all", "t", "d"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ParsedOptions parsed = parseOptions(c.args);
    if (*c.error == '\0') {
      EXPECT_EQ(parsed.error, "");
      EXPECT_EQ(parsed.options.scaleMods, (std::vector<std::string>{"x", "z"}));
    } else {
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    }
  }
}

}  // namespace sylvara
