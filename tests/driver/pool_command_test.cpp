#include "driver/pool_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_flow.h"
#include "scratch_directory.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome pool(const std::vector<std::string>& arguments) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  Outcome outcome;
  outcome.status = runPool(arguments, env);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A whole run, no report file, no key-press wait.
Outcome sylvara(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--no-report", "--no-wait"});
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  Outcome outcome;
  outcome.status = runMain(arguments, env);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// Studies with a moderator x and study codes, for section D with --mods x on every tree.
const char kModeratorData[] =
    "species effect variance group study x\n"
    "A 0.42 0.021 1 s1 0.5\n"
    "B 0.17 0.034 1 s1 1.5\n"
    "C 0.61 0.045 1 s2 2.0\n"
    "D 0.09 0.052 2 s2 3.5\n"
    "E -0.12 0.039 2 s3 4.0\n"
    "F 0.32 0.012 2 s3 5.5\n"
    "A 0.30 0.025 1 s4 1.0\n"
    "C 0.50 0.030 1 s4 2.5\n";

// A slice of trees 1-2 of pool_trees.nex, section D with --mods x on every tree (a.json),
// and the same run over tree 3 (b.json), which pools with it.
class PoolInputs : public InScratchDirectory {
 protected:
  void SetUp() override {
    InScratchDirectory::SetUp();
    std::filesystem::copy_file(kData + "/pool_trees.nex", "trees.nex");
    write("data.txt", kModeratorData);
    for (const char* trees : {"1-2", "3-3"}) {
      const Outcome o = sylvara({"--trees", trees, "--multilevel", "--mods", "x", "--json",
                                 trees[0] == '1' ? "a.json" : "b.json", "trees.nex", "data.txt"});
      ASSERT_EQ(o.status, 0) << o.err;
    }
  }
};

TEST_F(PoolInputs, SlicesOfOneRunPoolIntoThatRunsDocument) {
  ASSERT_EQ(sylvara({"--trees", "all", "--multilevel", "--mods", "x", "--json", "all.json",
                     "trees.nex", "data.txt"})
                .status,
            0);
  const Outcome o = pool({"--json", "pooled.json", "b.json", "a.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(contents("pooled.json"), contents("all.json"));
  EXPECT_THAT(contents("pooled.json"), HasSubstr("\"options\": \"--multilevel --mods x\""));
  // The pooled document is a slice like any other, and pools again with its own inputs' slices.
  EXPECT_EQ(pool({"pooled.json"}).status, 0);
  EXPECT_THAT(pool({"pooled.json", "b.json"}).err, HasSubstr("both hold tree 3"));
}

// Section D's cluster-robust figures over the trees, every tree fitted with the sampling
// covariance of --rho: each tree's CR1 estimate and robust variance, pooled by Rubin's rules
// (T = W̄ + (1 + 1/m)·B), the same from slices as from one run.
TEST_F(PoolInputs, PoolsEachTreesRobustFiguresByRubinsRules) {
  const std::vector<std::string> robust = {"--multilevel", "--mods", "x",  "--robust",
                                           "CR1",          "--rho",  "0.5"};
  const auto run = [&](const char* trees, const char* json) {
    std::vector<std::string> arguments = {"--trees", trees};
    arguments.insert(arguments.end(), robust.begin(), robust.end());
    arguments.insert(arguments.end(), {"--json", json, "trees.nex", "data.txt"});
    const Outcome o = sylvara(arguments);
    EXPECT_EQ(o.status, 0) << o.err;
  };
  run("all", "all.json");
  run("1-2", "ra.json");
  run("3-3", "rb.json");
  const Outcome o = pool({"--json", "pooled.json", "ra.json", "rb.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(contents("pooled.json"), contents("all.json"));
  const std::string rho = "\"kind\": \"rho\"";
  const std::string all = contents("all.json");
  std::size_t trees = 0;
  for (std::size_t at = all.find(rho); at != std::string::npos; at = all.find(rho, at + 1)) {
    ++trees;
  }
  EXPECT_EQ(trees, 4u) << "the first tree's section D and every tree's take V";
  EXPECT_THAT(all, HasSubstr("\"options\": \"--multilevel --mods x --rho 0.5 --robust CR1\""));
  // The intercept of each tree (after the first tree's in "sectionD"): its estimate, then its
  // robust SE.
  const std::string text = contents("all.json");
  // The number after `key` on `line`.
  const auto numberAfter = [](const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    return at == std::string::npos ? std::nan("") : std::stod(line.substr(at + key.size()));
  };
  std::vector<double> estimates;
  std::vector<double> variances;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"name\": \"intercept\", \"group\"") != std::string::npos) {
      estimates.push_back(numberAfter(line, "\"estimate\": "));
      const double se = numberAfter(line, "\"robust\": {\"se\": ");
      variances.push_back(se * se);
    }
  }
  ASSERT_EQ(estimates.size(), 4u);
  estimates.erase(estimates.begin());
  variances.erase(variances.begin());
  double mean = 0.0;
  double within = 0.0;
  for (std::size_t t = 0; t < 3; ++t) {
    mean += estimates[t] / 3.0;
    within += variances[t] / 3.0;
  }
  double between = 0.0;
  for (double e : estimates) {
    between += (e - mean) * (e - mean) / 2.0;
  }
  // The intercept's pooled robust figures: the first coefficient pooled.
  const std::string pooled = "\"robust\": {\"mean\": ";
  const std::size_t at = text.find(pooled);
  ASSERT_NE(at, std::string::npos) << "no pooled robust figures";
  const std::string robustLine = text.substr(at, text.find('\n', at) - at);
  EXPECT_NEAR(numberAfter(robustLine, pooled), mean, 1e-12);
  EXPECT_NEAR(numberAfter(robustLine, "\"totalVariance\": "), within + (1.0 + 1.0 / 3.0) * between,
              1e-12);
}

// A slice that never ran (a failed task of a job array) leaves a gap: pool names the trees
// missing and writes nothing. Slices that start past tree 1 are a run of --trees FROM-TO.
TEST_F(PoolInputs, NamesTheTreesASliceLeftOutAndWritesNothing) {
  const Outcome first = sylvara({"--trees", "1-1", "--multilevel", "--mods", "x", "--json",
                                 "first.json", "trees.nex", "data.txt"});
  ASSERT_EQ(first.status, 0) << first.err;
  const Outcome o = pool({"--json", "p.json", "--csv", "p.csv", "first.json", "b.json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("tree 2 is missing between first.json and b.json: run --trees "
                               "2-2 and pool its slice with the others"));
  EXPECT_FALSE(std::filesystem::exists("p.json"));
  EXPECT_FALSE(std::filesystem::exists("p.csv"));
  EXPECT_EQ(pool({"--json", "late.json", "b.json"}).status, 0);
}

// Each pooled with a.json before: a tree file whose first trees agree, a moderator x × 10 + 3
// (whose coefficient pooled to the mean of two scales), another study code, other options
// (some of which section D's coefficients do not show).
TEST_F(PoolInputs, RefusesSlicesOfOtherInputsNamingWhatDiffers) {
  write("other.nex", replaced(contents("trees.nex"), "F:3", "F:3.5"));
  std::string scaled = kModeratorData;
  for (const char* x :
       {" 0.5\n", " 1.5\n", " 2.0\n", " 3.5\n", " 4.0\n", " 5.5\n", " 1.0\n", " 2.5\n"}) {
    const double value = std::stod(x);
    scaled = replaced(scaled, x, " " + std::to_string(value * 10 + 3) + "\n");
  }
  write("scaled.txt", scaled);
  write("studies.txt", replaced(kModeratorData, "s4 1.0", "s3 1.0"));
  struct Case {
    std::vector<std::string> run;
    const char* message;
  };
  const Case kCases[] = {
      {{"--multilevel", "--mods", "x", "other.nex", "data.txt"},
       "b.json was run on another tree file than a.json (the SHA-256 of the whole file"},
      {{"--multilevel", "--mods", "x", "trees.nex", "scaled.txt"},
       "b.json was run on another data file than a.json"},
      {{"--multilevel", "--mods", "x", "trees.nex", "studies.txt"},
       "b.json was run on another data file than a.json"},
      {{"--multilevel", "trees.nex", "data.txt"},
       "b.json was run with other options than a.json (\"--multilevel\" against "
       "\"--multilevel --mods x\")"},
      {{"--multilevel", "--ml", "--mods", "x", "trees.nex", "data.txt"},
       "(\"--multilevel --ml --mods x\" against"},
      {{"--multilevel", "--mods", "x", "--sensitivity", "trees.nex", "data.txt"},
       "(\"--multilevel --mods x --sensitivity\" against"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> run = {"--trees", "3-3", "--json", "b.json"};
    run.insert(run.end(), c.run.begin(), c.run.end());
    std::filesystem::remove("b.json");
    const Outcome slice = sylvara(run);
    ASSERT_EQ(slice.status, 0) << slice.err;
    const Outcome o = pool({"--json", "pooled.json", "a.json", "b.json"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists("pooled.json"));
  }
}

// A figure edited by hand, the checksum taken away, and a slice written by a version that
// recorded no fingerprint: none of their figures can be trusted to be the run's.
TEST_F(PoolInputs, RefusesASliceChangedAfterItWasWritten) {
  const std::string good = contents("b.json");
  const std::size_t figure =
      good.find_first_of("123456789", good.find("\"estimate\": ", good.find("\"perTree\"")));
  std::string edited = good;
  edited[figure] = edited[figure] == '9' ? '8' : '9';
  const std::size_t checksum = good.rfind(",\n  \"checksum\"");
  struct Case {
    std::string text;
    const char* message;
  };
  const Case kCases[] = {
      {edited, "b.json was changed after it was written: its \"checksum\" is not the SHA-256"},
      {good.substr(0, checksum) + "\n}\n", "b.json was changed after it was written"},
      {contents(kData + "/pool_slice_older_3-3.json"),
       "b.json has no sectionE.fingerprint: it was written by an older version"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    ASSERT_NE(c.text, good);
    write("b.json", c.text);
    const Outcome o = pool({"a.json", "b.json"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.err, HasSubstr("Run its trees again"));
  }
}

// Two slices of one tree file that pool together: trees 1-2 and tree 3.
class PoolOutputs : public InScratchDirectory {
 protected:
  void SetUp() override {
    InScratchDirectory::SetUp();
    std::filesystem::copy_file(kData + "/pool_slice_1-2.json", "slice_0.json");
    std::filesystem::copy_file(kData + "/pool_slice_3-3.json", "slice_1.json");
  }
};

// `sylvara pool --json slice_*.json`, the output's name left out: the shell's glob put the
// first slice after --json, and pool wrote the others' pool over it.
TEST_F(PoolOutputs, RefusesToWriteOverASliceLeftAfterAnOption) {
  const std::string before = contents("slice_0.json");
  for (const char* option : {"--json", "--csv", "--plot"}) {
    SCOPED_TRACE(option);
    const Outcome o = pool({option, "slice_0.json", "slice_1.json"});
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(std::string(option) + " slice_0.json"));
    EXPECT_THAT(o.err, HasSubstr("--force"));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(contents("slice_0.json"), before);
  }
}

TEST_F(PoolOutputs, RefusesToWriteOverAPooledDocumentUnlessForced) {
  std::filesystem::copy_file("slice_0.json", "other_0.json");
  ASSERT_EQ(pool({"--json", "pooled.json", "slice_0.json", "slice_1.json"}).status, 0);
  const std::string pooled = contents("pooled.json");
  const Outcome refused = pool({"--json", "pooled.json", "other_0.json"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("pooled.json"));
  EXPECT_EQ(contents("pooled.json"), pooled);

  const Outcome forced = pool({"--force", "--json", "pooled.json", "other_0.json"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(contents("pooled.json"), pooled);
  // An input stays an input, forced or not.
  EXPECT_EQ(pool({"--force", "--json", "slice_1.json", "slice_0.json", "slice_1.json"}).status, 1);
}

TEST_F(PoolOutputs, WritesOverFilesThatAreNoSliceOrPooledDocument) {
  for (const char* text : {"", "not json", "{\"program\": \"Sylvara\"}", "[1, 2]"}) {
    SCOPED_TRACE(text);
    std::ofstream("old.json", std::ios::binary) << text;
    const Outcome o = pool({"--json", "old.json", "slice_0.json", "slice_1.json"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(contents("old.json"), HasSubstr("\"sectionE\""));
  }
}

}  // namespace
}  // namespace sylvara
