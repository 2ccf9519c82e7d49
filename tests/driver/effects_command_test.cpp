#include "driver/effects_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/run_flow.h"
#include "driver/slice_fingerprint.h"
#include "scratch_directory.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;
const std::string kTree = std::string(SYLVARA_TEST_DATA_DIR) + "/../../examples/tree.txt";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& arguments) {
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

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    all.push_back(line);
  }
  return all;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> all;
  std::stringstream s(line);
  std::string field;
  while (std::getline(s, field, ',')) {
    all.push_back(field);
  }
  if (!line.empty() && line.back() == ',') {
    all.emplace_back();
  }
  return all;
}

const std::vector<std::string> kMeans = {"--m1", "m1", "--sd1", "sd1", "--n1", "n1",
                                         "--m2", "m2", "--sd2", "sd2", "--n2", "n2"};

std::vector<std::string> effects(const std::string& measure, std::vector<std::string> columns,
                                 const std::vector<std::string>& more, const std::string& file) {
  std::vector<std::string> args = {"effects", "--measure", measure};
  args.insert(args.end(), columns.begin(), columns.end());
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(file);
  return args;
}

// The hand-computed pooled-CV ratios, both variants, through the whole command: the input's
// columns kept as written and the effects at full precision.
TEST(EffectsCommand, PooledCvVariantsGiveTheHandComputedRatios) {
  struct Case {
    const char* measure;
    const char* variant;
    const char* column;  // the fixture's columns of the expected figures, after yi_ / vi_
  };
  const Case kCases[] = {
      {"ROM", "missing", "ROM_missing"}, {"ROM", "all", "ROM_all"}, {"ROMBC", "all", "ROMBC_all"}};
  const std::string file = kData + "/effects_hand_oracle.csv";
  std::ifstream in(file);
  const std::vector<std::string> input = lines(std::string(std::istreambuf_iterator<char>(in), {}));
  const std::vector<std::string> header = fields(input[0]);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.column);
    const Outcome o = run(effects(c.measure, kMeans, {"--pooled-cv", c.variant}, file));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<std::string> output = lines(o.out);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_EQ(output[0], input[0] + ",yi,vi");
    const std::size_t yi = static_cast<std::size_t>(
        std::find(header.begin(), header.end(), std::string("yi_") + c.column) - header.begin());
    for (std::size_t r = 1; r < input.size(); ++r) {
      const std::vector<std::string> got = fields(output[r]);
      const std::vector<std::string> expected = fields(input[r]);
      ASSERT_EQ(got.size(), header.size() + 2);
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 2), expected);
      EXPECT_NEAR(std::stod(got[header.size()]), std::stod(expected[yi]), 1e-13);
      EXPECT_NEAR(std::stod(got[header.size() + 1]), std::stod(expected[yi + 1]), 1e-13);
    }
  }
}

class EffectsInput : public InScratchDirectory {};

TEST_F(EffectsInput, RefusesBadRecordsNamingLineAndColumnAndWritesNothing) {
  struct Case {
    const char* table;
    const char* measure;
    const char* message;
  };
  const std::string means = "m1,sd1,n1,m2,sd2,n2\n";
  const std::vector<std::string> counts = {"--ai", "a", "--bi", "b", "--ci", "c", "--di", "d"};
  const Case kCases[] = {
      {"m1,sd1,n1,m2,sd2\n1,1,5,2,1\n", "ROM",
       "line 1 (header): the header does not name the columns of --n2 \"n2\""},
      {"mean,sd1,n1,m2,sd2\n1,1,5,2,1\n", "ROM",
       "line 1 (header): the header does not name the columns of --m1 \"m1\", --n2 \"n2\""},
      {"m1,sd1,n1,m2,sd2,n2\n1,1,5,2,1,5\n1,x,5,2,1,5\n", "SMD",
       "line 3 (record 2), column \"sd1\" (sd of group 1): \"x\" is not a number"},
      {"m1,sd1,n1,m2,sd2,n2\n1,NA,5,2,1,5\n", "ROM", "(a missing sd takes --pooled-cv)"},
      {"m1,sd1,n1,m2,sd2,n2\n\n1,1,1,2,1,5\n", "SMD",
       "line 3 (record 1), column \"n1\" (size of group 1): sample size 1 is below 2"},
      {"m1,sd1,n1,m2,sd2,n2\n1,1,5,-2,1,5\n", "ROM", "column \"m2\""},
      {"m1,sd1,n1,m2,sd2,n2\n1,1,5,2,0,5\n", "VR", "column \"sd2\""},
      {"m1,sd1,n1,m2,sd2,n2,yi\n1,1,5,2,1,5,0\n", "ROM", "already names a column \"yi\""},
      {"r,n\n0.5,10\n1,10\n", "ZCOR", "line 3 (record 2), column \"r\" (correlation)"},
      {"r,n\n0.5,3\n", "ZCOR", "column \"n\" (sample size): sample size 3 is 3 or less"},
      {"a,b,c,d\n1,2,-3,4\n", "OR", "column \"c\" (events in group 2, the control)"},
      {"a,b,c,d\n1,2,3\n", "RR", "line 2 (record 1): 3 fields, but the header names 4"},
      {"1 2 3 4 5 6\n", "ROM", "needs a header line"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.table);
    write("t.csv", c.table);
    const std::string m = c.measure;
    const std::vector<std::string> columns =
        m == "ZCOR"              ? std::vector<std::string>{"--ri", "r", "--ni", "n"}
        : m == "OR" || m == "RR" ? counts
                                 : kMeans;
    const Outcome o = run(effects(c.measure, columns, {}, "t.csv"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("ERROR: t.csv"));
    EXPECT_THAT(o.err, HasSubstr(c.message));
  }
}

TEST_F(EffectsInput, CommandLineErrorsAreUsageErrors) {
  write("t.csv", "r,n\n0.5,10\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case kCases[] = {
      {{"effects", "--measure", "MD", "t.csv"}, "--measure takes ROM, ROMBC"},
      {{"effects", "--measure", "ZCOR", "--ri", "r", "t.csv"}, "give --ni"},
      {{"effects", "--measure", "ZCOR", "--ri", "r", "--ni", "n", "--m1", "x", "t.csv"},
       "--m1 is not read by --measure ZCOR"},
      {{"effects", "--measure", "SMD", "--pooled-cv", "all", "t.csv"}, "give --m1"},
      {{"effects", "--measure", "ZCOR", "--ri", "r", "--ni", "n", "--shared-control", "s", "t.csv"},
       "ZCOR has no control group"},
      {{"effects", "--ri", "r", "--ni", "n", "t.csv"}, "--measure is needed"},
      {{"effects", "--measure", "ZCOR", "--ri", "r", "--ni", "n"}, "one table is needed, not 0"},
      {{"--ri", "r", "tree", "data"}, "give --measure as well"},
      {{"--measure", "ZCOR", "--ri", "r", "--ni", "n", "--multilevel", "--shared-control", "s",
        "--control-variance", "v", "tree", "data"},
       "ZCOR has no control group"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr(c.message));
  }
}

// A run that computes its effects reports exactly what a run on the command's output does,
// section D's shared controls included, and says which tables took 0.5 in every cell.
TEST_F(EffectsInput, RunWithMeasureEqualsRunOnTheCommandsOutput) {
  struct Case {
    const char* fixture;
    const char* measure;
    std::vector<std::string> columns;
    std::vector<std::string> runOptions;
    std::vector<std::string> commandOptions;
    bool zeroCell;
  };
  const std::vector<std::string> counts = {"--ai", "events_t", "--bi", "none_t",
                                           "--ci", "events_c", "--di", "none_c"};
  const std::vector<std::string> means = {"--m1", "mean_t", "--sd1", "sd_t", "--n1", "n_t",
                                          "--m2", "mean_c", "--sd2", "sd_c", "--n2", "n_c"};
  const std::vector<std::string> shared = {"--shared-control", "control", "--control-variance",
                                           "cv"};
  std::vector<std::string> multilevel = {"--multilevel"};
  multilevel.insert(multilevel.end(), shared.begin(), shared.end());
  const Case kCases[] = {
      {"effects_raw_counts.csv", "OR", counts, {}, {}, false},
      {"effects_raw_counts.csv", "RR", counts, {}, {}, true},
      {"effects_raw_means.csv", "ROMBC", means, multilevel, shared, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.measure);
    std::ifstream in(kData + "/" + c.fixture);
    std::string raw(std::istreambuf_iterator<char>(in), {});
    if (c.zeroCell) {
      raw.replace(raw.find(",11,10,13,4"), 11, ",11,0,13,4");
    }
    write("raw.csv", raw);
    const Outcome computed = run(effects(c.measure, c.columns, c.commandOptions, "raw.csv"));
    ASSERT_EQ(computed.status, 0) << computed.err;
    const std::string notice =
        "ERROR: 0.5 added to every cell of the 2x2 tables with a zero cell: record 1 ACTION: "
        "Effect sizes computed with the corrected cells\n";
    EXPECT_EQ(computed.err, c.zeroCell ? notice : "");
    std::vector<std::string> args = {"--no-wait", "--no-report"};
    args.insert(args.end(), c.runOptions.begin(), c.runOptions.end());
    args.insert(args.end(), {kTree, "data.csv"});
    write("data.csv", computed.out);
    const Outcome read = run(args);
    write("data.csv", raw);
    args.insert(args.begin() + 2, {"--measure", c.measure});
    args.insert(args.begin() + 4, c.columns.begin(), c.columns.end());
    const Outcome direct = run(args);
    ASSERT_EQ(read.status, 0) << read.err;
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, read.out);
    EXPECT_EQ(direct.err, (c.zeroCell ? notice : "") + read.err);
  }
}

TEST(EffectsOptions, MeasureAndColumnsTellSlicesApart) {
  const auto figures = [](const std::vector<std::string>& args) {
    return figureOptions(parseOptions(args).options);
  };
  const std::string rom = figures({"--measure", "ROM", "--m1", "a", "--sd1", "b", "--n1", "c",
                                   "--m2", "d", "--sd2", "e", "--n2", "f", "t", "d"});
  EXPECT_EQ(rom, "--measure ROM --m1 a --sd1 b --n1 c --m2 d --sd2 e --n2 f");
  EXPECT_NE(rom, figures({"--measure", "ROM", "--m1", "d", "--sd1", "e", "--n1", "f", "--m2", "a",
                          "--sd2", "b", "--n2", "c", "t", "d"}));
  EXPECT_EQ(figures({"t", "d"}), "");
}

}  // namespace
}  // namespace sylvara
