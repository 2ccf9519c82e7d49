// Whole runs through runMain: what the console report shows on awkward data and terminals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_flow.h"
#include "scratch_directory.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kExamples = std::string(SYLVARA_SOURCE_DIR) + "/examples";

struct Terminal {
  bool out = false;
  bool err = false;
  bool utf8 = false;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run(const std::string& tree, const std::string& data, Terminal terminal = {}) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  env.stdoutIsTerminal = terminal.out;
  env.stderrIsTerminal = terminal.err;
  env.utf8Locale = terminal.utf8;
  std::vector<std::string> arguments = {"--no-report", "--no-wait", tree, data};
  Outcome outcome;
  outcome.status = runMain(arguments, env);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// Pins the headings "pooled effect sizes () and variances ()" on a terminal whose locale is
// not UTF-8, where code page 437 bytes vanish: the whole report is plain ASCII there.
TEST(ReportRun, ATerminalOfAnotherLocaleGetsPlainAscii) {
  const Outcome o = run(kExamples + "/tree.txt", kExamples + "/data.txt", {true, false, false});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out,
              HasSubstr("  TABLE 2. Summary of pooled effect sizes (d) and variances (s2).\n"));
  EXPECT_THAT(o.out, HasSubstr("\nPHYLOGENY\n" + std::string(80, '=') + "\n"));
  for (const char c : o.out) {
    ASSERT_GT(static_cast<signed char>(c), 0) << "not ASCII";
  }
}

TEST(ReportRun, ShortPhasesLeaveNoProgressLineOnATerminal) {
  const Outcome o = run(kExamples + "/tree.txt", kExamples + "/data.txt", {false, true, true});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

class ExactFitRun : public InScratchDirectory {};

// Pins section C of data that every model fits exactly: "-inf -inf -nan -nan" above "Lowest
// AIC is best fit".
TEST_F(ExactFitRun, ShowsDashesAndSaysWhy) {
  std::ofstream("tree.txt") << "((a:1,b:1):1,(c:1,d:1):1);\n";
  std::ofstream("data.txt") << "a 0.5 0.1 1\nb 0.5 0.2 1\nc 0.5 0.1 2\nd 0.5 0.3 2\n";
  const Outcome o = run("tree.txt", "data.txt");
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(
      o.out, HasSubstr("    Traditional                         -        -          -        -\n"
                       "    Phylogenetically-independent        -        -          -        -\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("inf")));
  EXPECT_THAT(o.out, Not(HasSubstr("nan")));
  EXPECT_THAT(o.err, HasSubstr("ERROR: section C: the traditional model fits the data exactly"));
  EXPECT_THAT(o.err, HasSubstr("ERROR: section C: the phylogenetically-independent model fits"));
}

}  // namespace
}  // namespace sylvara
