/*
 * Drives whole runs through runMain, with string streams in place of the standard ones, and checks
 * the exit status, the console bytes, the notices and the files left behind. The free function
 * run() turns the saved report off and counts key waits instead of blocking; runSaving() leaves
 * the report on and works in a scratch directory. The statuses checked are 0 for a finished run, 1
 * for a run that fails or loses an output, and 2 for a command line that is not accepted.
 */
#include "driver/run_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/study_table.h"
#include "scratch_directory.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kData = SYLVARA_TEST_DATA_DIR;
// Has to be an absolute path: tests that have moved to a scratch directory, or to /proc, still
// read the example files through it.
const std::string kExamples = std::string(SYLVARA_SOURCE_DIR) + "/examples";

// The status starts at -1, a value none of the tests expects, so it cannot pass for a result. The
// two counters keep the final key wait apart from the wait for Enter after a file that does not
// exist.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  int waits = 0;
  int enterWaits = 0;
  std::string unread;  // what is left of standard input
};

// The arguments are taken by value because an option is put in front of them; the caller's vector
// keeps its own size. The terminal flag sets standard input and standard output together and
// leaves the other settings of the environment at their defaults.
Outcome run(std::vector<std::string> arguments, const std::string& input = "",
            bool terminal = false) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  Outcome outcome;
  RunEnvironment env{in, out, err};
  env.stdinIsTerminal = terminal;
  env.stdoutIsTerminal = terminal;
  // Both callbacks hold a reference to the local outcome, so they may be called only while this
  // function runs. They return at once, which keeps a run that waits from hanging the test.
  env.waitForKey = [&outcome] { ++outcome.waits; };
  env.waitForEnter = [&outcome] { ++outcome.enterWaits; };
  // Without this option a successful run would save its report in the current directory, and the
  // tests that list a directory would find an extra file.
  arguments.insert(arguments.begin(), "--no-report");
  outcome.status = runMain(arguments, env);
  outcome.out = out.str();
  outcome.err = err.str();
  // Stream buffer iterators copy the rest character by character, blanks and newlines included,
  // where formatted reading would skip them.
  outcome.unread.assign(std::istreambuf_iterator<char>(in), {});
  return outcome;
}

TEST(RunFlow, TwoArgumentsRunWithoutPrompts) {
  const Outcome o = run({kExamples + "/tree.txt", kExamples + "/data.txt"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, Not(HasSubstr("DATA FILES.")));
  // The blank lines before each heading are part of the searched text, so the spacing between
  // sections is checked as well as their order.
  const std::size_t phylogeny = o.out.find("\n\nPHYLOGENY\n");
  const std::size_t a = o.out.find("\n\nRESULTS SECTION A. Traditional meta-analysis.\n");
  const std::size_t b =
      o.out.find("\n\n\nRESULTS SECTION B. Phylogenetically-independent meta-analysis.\n");
  const std::size_t c = o.out.find(
      "\n\n\nRESULTS SECTION C. Traditional vs. phylogenetically-independent meta-analysis.\n");
  // These must come before the comparisons: npos is the largest size_t, so a section C that was
  // not found would still satisfy b < c.
  ASSERT_NE(phylogeny, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(phylogeny, a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_THAT(o.out, HasSubstr("           # of tips = 20\n"));
  EXPECT_THAT(o.out, HasSubstr("For further details on these methods see:\n\n"
                               "   Adams, D. C. (2008) Phylogenetic meta-analysis.\n"
                               "        Evolution 62: 567-572.\n\n\n"
                               "Press any key to continue . . . \n"));
  EXPECT_EQ(o.waits, 0);  // not a terminal
}

TEST(RunFlow, WaitsForAKeyOnlyOnATerminal) {
  // The final wait happens once on a terminal, and --no-wait turns it off even there.
  EXPECT_EQ(run({kExamples + "/tree.txt", kExamples + "/data.txt"}, "", true).waits, 1);
  EXPECT_EQ(run({"--no-wait", kExamples + "/tree.txt", kExamples + "/data.txt"}, "", true).waits,
            0);
}

TEST(RunFlow, PromptsForBothNamesWithoutArguments) {
  const Outcome o = run({}, kExamples + "/tree.txt\n" + kExamples + "/data.txt\n");
  EXPECT_EQ(o.status, 0) << o.err;
  // The typed names are not echoed into the output stream, so the text after a prompt follows it
  // directly. The rule under the heading is 80 bytes of 0xCD, the double line of code page 437.
  EXPECT_THAT(o.out,
              HasSubstr("DATA FILES. Input two sources: (1) phylogeny and (2) effect size data.\n" +
                        std::string(80, '\xCD') +
                        "\n\n"
                        "  (1) Please enter the filename containing the phylogeny.\n"
                        "      (e.g., phylo.txt): \n\nPHYLOGENY\n"));
  EXPECT_THAT(o.out, HasSubstr("\n\n  (2) Now the filename containing the effect size data.\n"
                               "      (e.g., meta.txt): \n\nRESULTS SECTION A."));
}

// Pins a misleading end: one name was ignored and the run then asked for both, and at the end
// of input said that no phylogeny file name was given.
TEST(RunFlow, OneOrThreeFileNamesAreAUsageError) {
  // The first list names its type so that the element type of the loop can be deduced; the second
  // converts to it. Standard input offers two good names, so a run that fell back to prompting
  // would succeed and fail this test.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{kExamples + "/tree.txt"}, {"a", "b", "c"}}) {
    const Outcome o = run(arguments, kExamples + "/tree.txt\n" + kExamples + "/data.txt\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "sylvara: two file names are needed, TREE_FILE and DATA_FILE, not " +
                         std::to_string(arguments.size()) +
                         "\nUsage: sylvara [options] [TREE_FILE DATA_FILE]; see sylvara --help\n");
  }
}

TEST(RunFlow, EndOfInputAtAPromptEndsTheRun) {
  const Outcome none = run({}, "");
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("no phylogeny file name was given (end of input)"));
  // The name has no newline after it, yet it is accepted: end of input also ends a line. The tree
  // is read and summarised before the second prompt, which then finds nothing left.
  const Outcome half = run({}, kExamples + "/tree.txt");
  EXPECT_EQ(half.status, 1);
  EXPECT_THAT(half.out, HasSubstr("PHYLOGENY SUMMARY."));
  EXPECT_THAT(half.err, HasSubstr("no effect-size file name was given (end of input)"));
}

// Pins a wait that swallowed input: after a missing file the run read a word from standard
// input, with --no-wait too and without a terminal.
TEST(RunFlow, AMissingFileWaitsForEnterOnlyWhereTheKeyWaitWould) {
  const std::string missing =
      "ERROR: no-such-tree.txt does not exist in directory... "
      "press enter to exit\n";
  struct Case {
    std::vector<std::string> arguments;
    bool terminal;
    int waits;
  };
  // The wait for Enter needs a terminal and no --no-wait; taking away either one brings the count
  // to 0, while the message is printed in all three cases.
  const Case kCases[] = {
      {{"no-such-tree.txt", kExamples + "/data.txt"}, true, 1},
      {{"--no-wait", "no-such-tree.txt", kExamples + "/data.txt"}, true, 0},
      {{"no-such-tree.txt", kExamples + "/data.txt"}, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arguments.front() + (c.terminal ? " on a terminal" : ""));
    const Outcome o = run(c.arguments, "next input\n", c.terminal);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr(missing));
    EXPECT_EQ(o.enterWaits, c.waits);
    EXPECT_EQ(o.waits, 0);
    // The names came from the command line and the wait goes through the callback, so the run has
    // no reason to read standard input and leaves the line whole for whatever reads next.
    EXPECT_EQ(o.unread, "next input\n");
  }
}

TEST(RunFlow, MissingFilesStopTheRunWithStatusOne) {
  const Outcome tree = run({"no-such-tree.txt", kExamples + "/data.txt"}, "bye\n");
  EXPECT_EQ(tree.status, 1);
  EXPECT_THAT(tree.out, HasSubstr("\nERROR: no-such-tree.txt does not exist in directory... "
                                  "press enter to exit\n"));
  EXPECT_THAT(tree.out, Not(HasSubstr("PHYLOGENY")));

  // The phylogeny is handled before the data file is looked for, so its summary is already on the
  // console when the run stops. With the tree file absent, above, not even its heading appears.
  const Outcome data = run({kExamples + "/tree.txt", "no-such-data.txt"});  // end of input: no hang
  EXPECT_EQ(data.status, 1);
  EXPECT_THAT(data.out, HasSubstr("     # of polytomies = "));
  EXPECT_THAT(data.out, HasSubstr("ERROR: no-such-data.txt does not exist in directory..."));
  EXPECT_THAT(data.out, Not(HasSubstr("RESULTS SECTION A")));

  // A terminal control sequence in a missing file's name reaches the console escaped.
  const Outcome control = run({"tree\x1b[2J.txt", kExamples + "/data.txt"});
  // The escape byte 0x1b comes out as the four characters \x1b, so the terminal shows the name
  // instead of clearing its screen.
  EXPECT_EQ(control.status, 1);
  EXPECT_THAT(control.out, HasSubstr("ERROR: tree\\x1b[2J.txt does not exist"));
}

TEST(RunFlow, InputErrorsAreNoticesWithStatusOne) {
  const Outcome o = run({kExamples + "/tree.txt", kData + "/driver_bad_record.txt"});
  EXPECT_EQ(o.status, 1);
  // The notice starts with the file, then the line and the record, and quotes the bad field as it
  // was written. Every record is thus checked before section A prints anything.
  EXPECT_THAT(o.err, StartsWith("ERROR: " + kData +
                                "/driver_bad_record.txt line 2 (record 2): "
                                "effect size \"0.3x\" is not a number ACTION: Exiting system\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("RESULTS SECTION A")));
}

TEST(RunFlow, CommandLineOptions) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: sylvara"));
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Sylvara 1.3 (2011/05/12)\n");
  const Outcome unknown = run({"--frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("unknown option \"--frobnicate\""));
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(run({"--charset=latin1"}).status, 2);
  EXPECT_EQ(run({"--json"}).status, 2);
  // Pins an ignored option: an empty name was taken as no --json at all.
  for (const std::vector<std::string>& empty :
       {std::vector<std::string>{"--json", ""}, {"--csv="}, {"--plot", ""}}) {
    const Outcome o = run(empty);
    EXPECT_EQ(o.status, 2);
    // Five characters are enough to tell the options apart and leave out the equals sign: "--csv="
    // gives "--csv", and "--json" gives "--jso".
    EXPECT_THAT(o.err, StartsWith("sylvara: " + empty.front().substr(0, 5)));
    EXPECT_THAT(o.err, HasSubstr(" needs a file name\n"));
  }
  // --threads takes a whole number of threads, with the option's own error otherwise.
  struct ThreadCase {
    std::vector<std::string> args;
    const char* message;
  };
  // The cases cover no value, an empty value, both sides of the range 1 to 4096, and a number with
  // trailing text. Both spellings, with a blank and with an equals sign, appear.
  const ThreadCase kThreads[] = {
      {{"--threads"}, "--threads needs a number of threads"},
      {{"--threads="}, "--threads needs a number of threads"},
      {{"--threads", "0"}, "--threads takes a whole number from 1 to 4096, not \"0\""},
      {{"--threads=-2"}, "not \"-2\""},
      {{"--threads", "4097"}, "not \"4097\""},
      {{"--threads", "2x"}, "not \"2x\""},
  };
  for (const ThreadCase& c : kThreads) {
    SCOPED_TRACE(c.args.back());
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(c.message));
  }
  // Adding --version ends the run without any input files, so status 0 shows that the thread count
  // itself was accepted; 4096 is the upper end of the range.
  EXPECT_EQ(run({"--threads", "3", "--version"}).status, 0);
  EXPECT_EQ(run({"--threads=4096", "--version"}).status, 0);
}

TEST(RunFlow, CharsetFollowsTheTerminalUnlessForced) {
  const std::string tree = kExamples + "/tree.txt";
  const std::string data = kExamples + "/data.txt";
  EXPECT_THAT(run({tree, data}).out, HasSubstr("\xCD\xCD\xCD"));
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  // The environment is built by hand here because run() has no way to set the UTF-8 locale.
  RunEnvironment env{in, out, err};
  env.stdoutIsTerminal = true;
  env.utf8Locale = true;
  std::vector<std::string> arguments = {"--no-report", tree, data};
  EXPECT_EQ(runMain(arguments, env), 0);
  EXPECT_THAT(out.str(), HasSubstr("═══"));
  EXPECT_THAT(out.str(), Not(HasSubstr("\xCD")));
  // The forced charset wins although standard output is not a terminal, where the first run of
  // this test printed code page 437.
  EXPECT_THAT(run({"--charset=utf-8", tree, data}).out, HasSubstr("═══"));
}

TEST(RunFlow, AFailingStandardOutputEndsWithAMessageAndStatusOne) {
  std::istringstream in;
  std::ostringstream out;
  // With badbit set from the start, everything written is dropped without an exception, so the run
  // has to look at the stream's state to notice. The input files are good, which leaves the output
  // as the only cause of status 1.
  out.setstate(std::ios::badbit);  // as a closed pipe or a full disk leaves it
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  std::vector<std::string> arguments = {"--no-report", kExamples + "/tree.txt",
                                        kExamples + "/data.txt"};
  EXPECT_EQ(runMain(arguments, env), 1);
  EXPECT_EQ(err.str(),
            "ERROR: could not write the report to standard output ACTION: Exiting system\n");
}

TEST(RunFlow, UnwritableDataOutputStopsBeforeAnyAnalysis) {
  const Outcome o = run({"--json", "/nonexistent-directory/r.json", kExamples + "/tree.txt",
                         kExamples + "/data.txt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "ERROR: Could not write: /nonexistent-directory/r.json ACTION: Exiting system\n");
  // Standard output is empty, so the output path was tried before the tree was even drawn and no
  // computing time is spent on a result that could not be saved.
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace sylvara

namespace sylvara {
namespace {

// Adds helpers for runs that leave files. The tests use relative names, which land in the scratch
// directory, and compare its whole contents, so any stray file shows up.
class SavingRun : public InScratchDirectory {
 protected:
  // Returns bare names, links included, without going into subfolders. A set makes the comparison
  // independent of the order in which the directory is listed.
  static std::set<std::string> entries(const std::string& folder = ".") {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // A file that cannot be opened gives an empty string, so a check that the result is not empty
  // also shows that the file is there.
  static std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Unlike run(), this does not pass --no-report, so the report is saved in the current directory
  // under its fixed name.
  Outcome runSaving() {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    RunEnvironment env{in, out, err};
    std::vector<std::string> arguments = {kExamples + "/tree.txt", kExamples + "/data.txt"};
    Outcome outcome;
    outcome.status = runMain(arguments, env);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }
};

TEST_F(SavingRun, SavesTheReportFromBannerToLiteratureNote) {
  const Outcome first = runSaving();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string report = read("Vedidar_ezuroz.txt");
  const std::string press = "Press any key to continue . . . \n";
  ASSERT_GT(first.out.size(), press.size());
  // The saved copy holds the console output byte for byte except for the closing key prompt, which
  // makes sense only on the console.
  EXPECT_EQ(report + press, first.out);

  const Outcome second = runSaving();
  EXPECT_EQ(second.err,
            "ERROR: Vedidar_ezuroz.txt already exists ACTION: Saved file to "
            "Vedidar_ezuroz.txt(1)\n");
  // A second run must not replace the first report. The number goes after the extension, and the
  // copy has the same contents because the inputs are the same.
  EXPECT_EQ(read("Vedidar_ezuroz.txt(1)"), report);
}

// Products that would pass the memory bound stop the run before they are built, naming what
// needs the memory and how much, and leave the outputs that were there as they were.
TEST_F(SavingRun, StopsBeforeAProductPastTheMemoryBound) {
  std::ofstream tree("t.nwk");
  std::ofstream data("d.txt");
  // Each step wraps the tree so far and adds one tip: after i = 2 it is "((t0:1,t1:1):1,t2:2):1".
  // The result is a comb of 300 tips.
  std::string newick = "t0:1";
  for (int i = 1; i < 300; ++i) {
    newick = "(" + newick + ",t" + std::to_string(i) + ":" + std::to_string(i) + "):1";
  }
  tree << newick << ";\n";
  tree.close();
  for (int i = 0; i < 300; ++i) {
    // Each record gets a group of its own, which makes the 300 groups that need the large product.
    // For i = 8 the line is "t8 0.1 0.04 9".
    data << "t" << i << " 0." << i % 7 << " 0.0" << 1 + i % 5 << " " << i + 1 << "\n";
  }
  // Both streams are still in scope, so they are closed by hand; otherwise buffered text might not
  // have reached the files when runMain reads them.
  data.close();
  std::ofstream("old.json") << "kept";
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  ASSERT_EQ(runMain({"--no-report", "--no-wait", "--memory-limit", "200K", "--json", "old.json",
                     "t.nwk", "d.txt"},
                    env),
            1);
  // Even one 300 × 300 matrix of 8-byte numbers takes 720 000 bytes, already past the 204 800
  // bytes of 200 KiB.
  EXPECT_THAT(err.str(), HasSubstr("ERROR: section B: the m × m product of the 300 groups' "
                                   "indicator columns needs 2.1 MiB of memory, more than the "
                                   "200 KiB that --memory-limit allows; give fewer groups"));
  EXPECT_EQ(read("old.json"), "kept");
}

TEST_F(SavingRun, ARunThatFailsLeavesNoFileBehind) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  // No --no-report here: the report is meant to be saved, so an empty directory shows that neither
  // it nor a temporary file outlives the failure.
  std::vector<std::string> arguments = {kExamples + "/tree.txt", kData + "/driver_bad_record.txt"};
  ASSERT_EQ(runMain(arguments, env), 1);
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

// The console report is complete; the file that was asked for is not there, hence status 1.
TEST_F(SavingRun, AnUnwritableDirectoryLosesOnlyTheReport) {
  ASSERT_EQ(::chdir("/proc"), 0);  // not writable, not even for root
  const Outcome o = runSaving();
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, HasSubstr("Press any key to continue . . . \n"));
  EXPECT_EQ(o.err, "ERROR: could not write Vedidar_ezuroz.txt ACTION: Report not saved\n");
}

}  // namespace
}  // namespace sylvara

namespace sylvara {
namespace {

// Pins lost data: the output files were opened, and emptied, before the run looked at its
// inputs, so "--json data.txt" destroyed the effect-size file and the run then failed on it.
TEST_F(SavingRun, AnOutputNeverOverwritesAnInputOrAnotherOutput) {
  const std::string tree = read(kExamples + "/tree.txt");
  const std::string data = read(kExamples + "/data.txt");
  std::ofstream("tree.txt", std::ios::binary) << tree;
  std::ofstream("data.txt", std::ios::binary) << data;
  std::ofstream("old.json", std::ios::binary) << "{}";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Names are compared by the file they lead to, not by spelling, and this also holds for r.out,
  // which does not exist yet. The message lists --json before --csv whatever their order on the
  // command line, and quotes the name given to the second option listed. The last case expects an
  // empty error stream because a data file that is not found is reported on standard output.
  const Case kCases[] = {
      {{"--json", "./data.txt", "tree.txt", "data.txt"},
       "ERROR: the --json file ./data.txt is the effect-size file data.txt ACTION: "
       "Exiting system\n"},
      {{"--plot", directory_ + "/tree.txt", "tree.txt", "data.txt"},
       "ERROR: the --plot file " + directory_ +
           "/tree.txt is the phylogeny file tree.txt "
           "ACTION: Exiting system\n"},
      {{"--json", "r.out", "--csv", "r.out", "tree.txt", "data.txt"},
       "ERROR: --json and --csv name the same file: r.out ACTION: Exiting system\n"},
      {{"--csv", "old.json", "--json", "old.json", "tree.txt", "data.txt"},
       "ERROR: --json and --csv name the same file: old.json ACTION: Exiting system\n"},
      {{"--json", "r.out", "--csv", "./r.out", "tree.txt", "data.txt"},
       "ERROR: --json and --csv name the same file: ./r.out ACTION: Exiting system\n"},
      {{"--json", "r.out", "--plot", directory_ + "/r.out", "tree.txt", "data.txt"},
       "ERROR: --json and --plot name the same file: " + directory_ +
           "/r.out ACTION: Exiting system\n"},
      {{"--json", "old.json", "tree.txt", "no-such-data.txt"}, ""},  // fails later, on its input
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
    const Outcome o = run(c.arguments, "\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(read("tree.txt"), tree);
    EXPECT_EQ(read("data.txt"), data);
    EXPECT_EQ(read("old.json"), "{}");  // left as it was by a run that did not finish
    EXPECT_FALSE(fileExists("r.out"));
    EXPECT_EQ(entries(), (std::set<std::string>{"data.txt", "old.json", "tree.txt"}));
  }
  // Pins an emptied target: a failed run created the file a dangling --json link names. The
  // check must not remove the link either.
  ASSERT_EQ(::symlink("gone.json", "link.json"), 0);
  EXPECT_EQ(run({"--json", "link.json", "tree.txt", "no-such-data.txt"}).status, 1);
  // lstat looks at the link itself, so it succeeds although the target is absent. The word struct
  // is needed because a function has the same name.
  struct stat link {};
  EXPECT_EQ(::lstat("link.json", &link), 0);
  EXPECT_FALSE(fileExists("gone.json"));
}

TEST_F(SavingRun, OutputsAreWrittenThroughLinksAndLeaveNoTemporaries) {
  std::ofstream("old.json", std::ios::binary) << "{}";
  ASSERT_EQ(::mkdir("plots", 0755), 0);
  ASSERT_EQ(::symlink("plots/forest.svg", "forest.svg"), 0);  // dangling until the run ends
  // The path sub/../r.csv leads through a folder that does not exist yet, so the system cannot
  // resolve it, although as text it reduces to r.csv. Once sub is made, the same command works.
  const Outcome o = run({"--json", "old.json", "--csv", "sub/../r.csv", "--plot", "forest.svg",
                         kExamples + "/tree.txt", kExamples + "/data.txt"});
  ASSERT_EQ(o.status, 1) << "no sub folder";
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  const Outcome done = run({"--json", "old.json", "--csv", "sub/../r.csv", "--plot", "forest.svg",
                            kExamples + "/tree.txt", kExamples + "/data.txt"});
  ASSERT_EQ(done.status, 0) << done.err;
  // The old contents were "{}", so a brace followed by a newline can only come from the new run.
  EXPECT_THAT(read("old.json"), StartsWith("{\n"));
  EXPECT_NE(read("r.csv"), "");
  EXPECT_THAT(read("plots/forest.svg"), HasSubstr("<svg"));
  struct stat link {};
  ASSERT_EQ(::lstat("forest.svg", &link), 0);
  // The plot was written to the link's target and the link was kept, not replaced by a regular
  // file.
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(entries(), (std::set<std::string>{"forest.svg", "old.json", "plots", "r.csv", "sub"}));
  EXPECT_EQ(entries("plots"), std::set<std::string>{"forest.svg"});
}

// Pins a lost report: a dangling link of the report's name made the run give up the report.
TEST_F(SavingRun, AReportNameThatIsADanglingLinkIsTaken) {
  ASSERT_EQ(::symlink("nowhere", "Vedidar_ezuroz.txt"), 0);
  const Outcome o = runSaving();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err,
            "ERROR: Vedidar_ezuroz.txt already exists ACTION: Saved file to "
            "Vedidar_ezuroz.txt(1)\n");
  // The link is not followed to create its target either; the report goes to the next free name
  // and the run still ends with status 0.
  EXPECT_FALSE(fileExists("nowhere"));
  EXPECT_EQ(entries(), (std::set<std::string>{"Vedidar_ezuroz.txt", "Vedidar_ezuroz.txt(1)"}));
}

// Pins names that could not be typed: the prompt read one word, so a name with a blank was cut.
TEST_F(SavingRun, APromptTakesTheWholeLine) {
  std::ofstream("my tree.txt", std::ios::binary) << read(kExamples + "/tree.txt");
  std::ofstream("my data.txt", std::ios::binary) << read(kExamples + "/data.txt");
  // Blanks and the carriage return around a name are dropped while the blank inside it stays. The
  // empty line and the line with one blank are passed over, so the second prompt gets "my
  // data.txt".
  const Outcome o = run({}, "  my tree.txt \r\n\n \nmy data.txt\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("RESULTS SECTION C."));
}

// A drawing grows as rows × depth: 8 200 nested parentheses (33 kB) would draw 65 MiB, and
// 10^6 of them 10^12 bytes, into the console and the report copy alike.
TEST_F(SavingRun, ADrawingPastItsBoundIsLeftOutUnlessAsked) {
  constexpr int kLevels = 8200;
  std::string tree(kLevels, '(');
  tree += "a:1,b:1";
  for (int i = 0; i < kLevels; ++i) {
    // All but the last closing parenthesis carry a branch length. With three levels the text would
    // be "(((a:1,b:1):1):1);", so the tree is deep but has only two tips.
    tree += i + 1 < kLevels ? "):1" : ");";
  }
  std::ofstream("deep.nwk") << tree;
  std::ofstream("deep.txt") << "a 0.1 0.01 1\nb 0.3 0.02 1\n";
  const Outcome left = run({"deep.nwk", "deep.txt"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_THAT(left.out, HasSubstr("\n\nPHYLOGENY\n" + std::string(80, '\xCD') +
                                  "\n\n  (drawing left out: it would take 65 MiB; "
                                  "--draw-large-trees draws it)\n\n  PHYLOGENY SUMMARY.\n"));
  // Bounds the whole report, so a drawing that was printed in spite of the notice would fail here.
  EXPECT_LT(left.out.size(), std::size_t{100000});
  const Outcome drawn = run({"--draw-large-trees", "deep.nwk", "deep.txt"});
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  // The shift gives 64 MiB, 67 108 864 bytes, just under the 65 MiB that the notice announced.
  EXPECT_GT(drawn.out.size(), std::size_t{64} << 20);
  EXPECT_THAT(drawn.out, Not(HasSubstr("drawing left out")));
}

}  // namespace
}  // namespace sylvara
