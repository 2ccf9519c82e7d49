/*
 * Checks how study records (species name, effect size, group, variance) are attached to the tips
 * of a tree. Each test parses a small Newick tree, fills a table of records and attaches it, then
 * reads the values back in tip order or compares the notices. Findings that allow the work to go
 * on, such as stray or repeated records, come back as notices in the report. Tips without a
 * record, or fewer than two studies, throw an InputError, which a helper turns into text together
 * with its action.
 */
#include "phylogeny/study_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {
namespace {

// Parallel columns: index i in each vector belongs to the same record, which messages call record
// i + 1. Filling the table through add() keeps the columns equally long.
struct Table {
  std::vector<std::string> names;
  std::vector<double> effects;
  std::vector<std::int32_t> groups;
  std::vector<double> variances;
  void add(const std::string& name, double effect, double variance, std::int32_t group) {
    names.push_back(name);
    effects.push_back(effect);
    variances.push_back(variance);
    groups.push_back(group);
  }
};

// Groups go before variances in this call, while Table::add takes the variance before the group.
// Changes the tree it is given.
AttachReport attach(PhyloTree& tree, const Table& t) {
  return attachStudyData(tree, t.names, t.effects, t.groups, t.variances, "data.txt");
}

// Takes the tree by value, so a test can reuse its own tree after the call. To see what a failed
// attach does to a tree, call attach() directly.
std::string attachError(PhyloTree tree, const Table& t) {
  try {
    attach(tree, t);
  } catch (const InputError& e) {
    return std::string(e.what()) + " ACTION: " + e.action();
  }
  return "no error";
}

TEST(StudyData, VectorsFollowTipOrderNotFileOrder) {
  PhyloTree tree = parseNewickText("((A:1,B:1):1,(C:1,D:1):1);", "t");
  Table t;
  // Records run D, B, A, C while the tips run A, B, C, D, so values copied in file order would
  // land on the wrong tips. The groups include a negative number and zero, which must come out as
  // plain decimal labels.
  t.add("D", 0.4, 0.04, 12);
  t.add("B", 0.2, 0.02, -3);
  t.add("A", 0.1, 0.01, 1);
  t.add("C", 0.3, 0.03, 0);
  AttachReport report = attach(tree, t);
  EXPECT_TRUE(report.notices().empty());
  EXPECT_EQ(tipEffectSizes(tree), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(tipVariances(tree), (std::vector<double>{0.01, 0.02, 0.03, 0.04}));
  EXPECT_EQ(tipGroupLabels(tree), (std::vector<std::string>{"1", "-3", "0", "12"}));
  for (const TreeNode& n : tree) {
    // After attaching, tips hold -1 in extraValue and internal nodes 0; internal nodes also keep
    // zero effect and group.
    EXPECT_EQ(n.extraValue, n.isInternal ? 0.0 : -1.0) << n.name;
    if (n.isInternal) {
      EXPECT_EQ(n.effectSize, 0.0);
      EXPECT_EQ(n.groupCode, 0);
    }
  }
}

TEST(StudyData, ReportsStraysAndRepeatsWithoutStopping) {
  PhyloTree tree = parseNewickText("(A:1,B:1,C:1);", "t");
  Table t;
  t.add("A", 0.1, 0.01, 1);
  t.add("Zebra", 9, 9, 9);
  t.add("B", 0.2, 0.02, 1);
  t.add("A", 0.5, 0.05, 2);
  t.add("C", 0.3, 0.03, 1);
  t.add("A", 0.7, 0.07, 3);
  t.add("Yak", 9, 9, 9);
  t.add("B", 0.8, 0.08, 4);
  AttachReport report = attach(tree, t);
  // A has records 1, 4 and 6 and B has 3 and 8, so A ends with 0.7 and group 3, B with 0.8 and
  // group 4.
  EXPECT_EQ(tipEffectSizes(tree), (std::vector<double>{0.7, 0.8, 0.3}));  // last wins
  EXPECT_EQ(tipGroupLabels(tree), (std::vector<std::string>{"3", "4", "1"}));
  using Notice = std::pair<std::string, std::string>;
  // Strays are reported before repeats. The repeat counts include the first record, so A shows 3.
  EXPECT_EQ(report.notices(),
            (std::vector<Notice>{
                {"data.txt: 2 records name species that are not tips of the tree: \"Zebra\" "
                 "(record 2), \"Yak\" (record 7)",
                 "Records ignored"},
                {"data.txt: 2 species have several records: \"A\" (3 records), \"B\" (2 records)",
                 "Used the last record"}}));
}

TEST(StudyData, ListsRepeatedSpeciesInOrderOfTheirFirstRecords) {
  // B's first record comes first, A's repeat first; the list once followed the repeats.
  PhyloTree tree = parseNewickText("(A:1,B:1);", "t");
  Table t;
  t.add("B", 0.1, 0.01, 1);
  t.add("A", 0.2, 0.02, 1);
  t.add("A", 0.3, 0.03, 1);
  t.add("B", 0.4, 0.04, 1);
  // B holds records 1 and 4, A holds 2 and 3.
  EXPECT_EQ(attach(tree, t).notices().front().first,
            "data.txt: 2 species have several records: \"B\" (2 records), \"A\" (2 records)");
}

TEST(StudyData, StopsWhenTheDataDoNotCoverTheTree) {
  PhyloTree tree = parseNewickText("(A:1,B:1,C:1);", "t");
  Table onlyA;
  onlyA.add("A", 0.1, 0.01, 1);
  EXPECT_EQ(attachError(tree, onlyA),
            "data.txt: 2 tips of the tree have no record: \"B\", \"C\" ACTION: Exiting system");
  // An empty table gets the same message as a partial one, here listing all the tips.
  EXPECT_EQ(attachError(tree, Table()),
            "data.txt: 3 tips of the tree have no record: \"A\", \"B\", \"C\" ACTION: Exiting "
            "system");

  // Only t3 of the 15 tips has a record, so 14 are left: the message names the first ten, t0 to
  // t10 without t3, and sums up the rest as "4 more".
  std::string text = "(";
  Table some;
  for (int i = 0; i < 15; ++i) {
    text += (i ? ",t" : "t") + std::to_string(i) + ":1";
  }
  some.add("t3", 0, 0.1, 1);
  EXPECT_EQ(attachError(parseNewickText(text + ");", "t"), some),
            "data.txt: 14 tips of the tree have no record: \"t0\", \"t1\", \"t2\", \"t4\", "
            "\"t5\", \"t6\", \"t7\", \"t8\", \"t9\", \"t10\" and 4 more ACTION: Exiting system");

  // The only tip has its record, so coverage is complete and the minimum of two studies is what
  // stops it.
  PhyloTree single = parseNewickText("(A:1);", "t");
  Table one;
  one.add("A", 0.1, 0.01, 1);
  EXPECT_EQ(attachError(single, one),
            "data.txt: a meta-analysis needs at least two studies, but only 1 study could be "
            "attached to the tree ACTION: Exiting system");

  // A fatal finding leaves the tree as it was.
  PhyloTree kept = tree;
  // A does have a record with effect 0.1, yet its tip still reads 0: coverage must be settled
  // before anything is written to the tree.
  EXPECT_THROW(attach(kept, onlyA), InputError);
  EXPECT_EQ(tipEffectSizes(kept), (std::vector<double>{0, 0, 0}));
}

TEST(StudyData, SuggestsRecordsThatDifferOnlyInQuotesBlanksOrCase) {
  // The bare blank is dropped on reading, giving "Homosapiens", while double quotes stay part of
  // the name and so appear doubled in the message. Pongo gets no suggestion because "Pongo_abelii"
  // differs by more than quotes, blanks or case.
  PhyloTree tree = parseNewickText("(Homo sapiens:1,\"Pan_paniscus\":1,Gorilla:1,Pongo:1);", "t");
  Table t;
  t.add("Homo_sapiens", 0.1, 0.01, 1);
  t.add("pan_paniscus", 0.2, 0.02, 1);
  t.add("Gorilla", 0.3, 0.03, 1);
  t.add("Pongo_abelii", 0.4, 0.04, 1);
  EXPECT_EQ(attachError(tree, t),
            "data.txt: 3 tips of the tree have no record: \"Homosapiens\" (did you mean "
            "\"Homo_sapiens\"?), \"\"Pan_paniscus\"\" (did you mean \"pan_paniscus\"?), \"Pongo\" "
            "ACTION: Exiting system");
}

TEST(StudyData, NamesRecordsThatDifferOnlyInUnicodeNormalisation) {
  const std::string composed = "M\xC3\xBCller";     // ü as U+00FC
  const std::string decomposed = "Mu\xCC\x88ller";  // u and U+0308
  // The last ")" closes the bracket that each expected message opens before "the record".
  const std::string hint =
      " differs only in its Unicode normalisation: the same letters, encoded differently; save "
      "both files in one form, such as NFC)";
  struct Case {
    std::string tip, record, message;
  };
  // The first two rows try both directions, since either file may hold either form. In the last
  // row "ACTION" directly follows the name, which shows that no suggestion was added.
  const std::vector<Case> cases = {
      {composed, decomposed,
       "1 tip of the tree has no record: \"" + composed + "\" (the record \"" + decomposed + "\"" +
           hint},
      {decomposed, composed,
       "1 tip of the tree has no record: \"" + decomposed + "\" (the record \"" + composed + "\"" +
           hint},
      // Normalisation and letter case at once: still a suggestion.
      {composed, "mu\xCC\x88ller", "(did you mean \"mu\xCC\x88ller\"?)"},
      // Not UTF-8: compared as bytes.
      {"M\xFCller", "Mu\xCC\x88ller", "no record: \"M\xFCller\" ACTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    PhyloTree tree = parseNewickText("(" + c.tip + ":1,b:1,c:1);", "t");
    Table t;
    t.add(c.record, 0.1, 0.01, 1);
    // b and c have records, so the tip under test is the only one reported.
    t.add("b", 0.2, 0.02, 1);
    t.add("c", 0.3, 0.03, 1);
    const std::string error = attachError(tree, t);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(StudyData, WritesControlBytesOfNamesAsEscapes) {
  // A NUL or an escape sequence in a name would cut or garble the printed message.
  PhyloTree tree = parseNewickText("(A:1,B:1,C\x01:1);", "t");
  Table t;
  t.add("A", 0.1, 0.01, 1);
  t.add("B", 0.2, 0.02, 1);
  // The explicit length 3 keeps the NUL and the final z; built from the bare literal, the name
  // would end after "Z".
  t.add(std::string("Z\0z", 3), 0.3, 0.03, 1);
  EXPECT_EQ(attachError(tree, t),
            "data.txt: 1 tip of the tree has no record: \"C\\x01\" ACTION: Exiting system");
  // This record completes the coverage, so the stray name, not mentioned in the error above, now
  // appears as a notice.
  t.add("C\x01", 0.4, 0.04, 1);
  EXPECT_EQ(attach(tree, t).notices().front().first,
            "data.txt: 1 record names a species that is not a tip of the tree: \"Z\\x00z\" "
            "(record 3)");
}

TEST(StudyData, TipsSharingANameBothTakeTheRecord) {
  // The reader rejects such trees; one built by hand still gets the comparison's result.
  PhyloTree tree = parseNewickText("(A:1,B:1,C:1);", "t");
  // Renames the third tip, C, after parsing; no record for C is needed any more, and the first and
  // third tips both get 0.1.
  tipPositions(tree)[2]->name = "A";
  Table t;
  t.add("A", 0.1, 0.01, 1);
  t.add("B", 0.2, 0.02, 2);
  attach(tree, t);
  EXPECT_EQ(tipEffectSizes(tree), (std::vector<double>{0.1, 0.2, 0.1}));
}

TEST(StudyData, ShuffledRecordsOfALargeTreeLandOnTheirTips) {
  const int n = 2000;
  std::string text = "(";
  for (int i = 0; i < n; ++i) {
    text += (i ? ",s" : "s") + std::to_string(i) + ":1";
  }
  PhyloTree tree = parseNewickText(text + ");", "t");
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // The seed is fixed, but the expected values hold for any permutation.
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  Table t;
  for (int i : order) {
    // Effect and group both follow from the tip's number, so a record on the wrong tip shows up as
    // effects[i] != i.
    t.add("s" + std::to_string(i), i, 0.001 * i, i % 5);
  }
  attach(tree, t);
  std::vector<double> effects = tipEffectSizes(tree);
  std::vector<std::string> labels = tipGroupLabels(tree);
  for (int i = 0; i < n; ++i) {
    // ASSERT stops at the first mismatch instead of printing up to 2000 of them.
    ASSERT_EQ(effects[i], i);
    ASSERT_EQ(labels[i], std::to_string(i % 5));
  }
}

}  // namespace
}  // namespace sylvara
