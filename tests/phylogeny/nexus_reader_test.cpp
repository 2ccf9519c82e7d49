/*
 * Feeds NEXUS text, written inline or read from the test data directory, to the tree reader and
 * checks what comes back. Accepted input is judged by its tip names, its branch lengths in tree
 * order and its list of notices. Rejected input goes through a helper that turns the thrown error
 * into its message, so a table of faulty texts can be matched against expected wording and
 * positions. The tests share nothing but the constant data path, so their order does not matter.
 */
#include "phylogeny/nexus_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {
namespace {

using testing::HasSubstr;
using Notices = std::vector<std::pair<std::string, std::string>>;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// A successful parse returns "no error", which matches none of the expected messages, so input
// that is wrongly accepted still fails its test. Exceptions other than InputError are not caught
// here.
std::string nexusError(const std::string& text) {
  try {
    parseNexusText(text, "trees.nex");
  } catch (const InputError& e) {
    return e.what();
  }
  return "no error";
}

// Follows the tree's own iteration order and includes the root, so the expected lists in these
// tests start with 0.
std::vector<double> lengths(const PhyloTree& tree) {
  std::vector<double> out;
  for (const TreeNode& n : tree) {
    out.push_back(n.branchLength);
  }
  return out;
}

TEST(NexusReader, AppliesTranslateToTheFirstTree) {
  TreeFile file = readTreeFile(kData + "/tree_translate.nex");
  EXPECT_EQ(tipNames(file.tree),
            (std::vector<std::string>{"Homo_sapiens", "Pan_troglodytes", "Gorilla_gorilla"}));
  EXPECT_EQ(lengths(file.tree), (std::vector<double>{0, 2.2, 6.4, 6.4, 8.6}));
  EXPECT_TRUE(file.notices.empty());
}

TEST(NexusReader, ReadsTreesWithoutTranslateAndUsesTheFirstOfSeveral) {
  // The reader has to get past a UTF-8 byte order mark, blanks, a lower-case "#nexus" and the "*"
  // before the tree's name.
  TreeFile plain = parseNexusText(
      "\xEF\xBB\xBF  #nexus\nbegin trees; TREE * best = (a:1,(b:2,c:3):4); end;", "t.nex");
  EXPECT_EQ(tipNames(plain.tree), (std::vector<std::string>{"a", "b", "c"}));
  // A parent comes before its children: root 0, a 1, the inner node 4, then b 2 and c 3.
  EXPECT_EQ(lengths(plain.tree), (std::vector<double>{0, 1, 4, 2, 3}));

  // Comments nest in the tree text as in the rest of the file; the tree reader once stopped at
  // the inner "]" and called the outer one unopened.
  TreeFile nested = parseNexusText(
      "#NEXUS\nbegin trees; tree t = [&R] (a:1[x [y] z],b:2) [after [the] tree]; end;", "t.nex");
  EXPECT_EQ(tipNames(nested.tree), (std::vector<std::string>{"a", "b"}));

  // The first block holds TREE one, TREE two and UTREE three, hence the count of 3 in the notice;
  // the tree in the second block is not counted.
  TreeFile several = parseNexusText(
      "#NEXUS\nBEGIN TREES;\n TRANSLATE 1 x, 2 y;\n TREE one = (1:1,2:1);\n"
      " TREE two = (1:5,2:5);\n UTREE three = (1:7,2:7);\nEND;\n"
      "BEGIN TREES; TREE four = (1:9,2:9); END;",
      "t.nex");
  EXPECT_EQ(tipNames(several.tree), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(lengths(several.tree), (std::vector<double>{0, 1, 1}));
  EXPECT_EQ(several.notices,
            (Notices{{"t.nex: the TREES block holds 3 trees", "Used the first tree"}}));
}

TEST(NexusReader, ReadsQuotedNamesInTranslateAndTrees) {
  // Keys match with or without quotes: 2 is bare in TRANSLATE but quoted in the tree. A doubled
  // quote stands for one, and a ";" inside quotes does not end the statement. A blank becomes "_"
  // in a quoted name but vanishes from a bare one, hence "Homo_sapiens" beside "Pantroglodytes".
  TreeFile file = parseNexusText(
      "#NEXUS\nbegin trees; translate '1' 'Homo sapiens', 2 'it''s', 3 Pan troglodytes, "
      "'4 x' 'a;b';\n tree t = ('1':1,'2':1,(3:1,'4 x':1):1); end;",
      "t.nex");
  EXPECT_EQ(tipNames(file.tree),
            (std::vector<std::string>{"Homo_sapiens", "it's", "Pantroglodytes", "a;b"}));
  EXPECT_TRUE(file.notices.empty());
}

TEST(NexusReader, TreeFaultsAndNoticesNameTranslatedTips) {
  EXPECT_THAT(nexusError("#NEXUS\nbegin trees; translate 1 Anas_acuta, 2 Anas_crecca;\n"
                         "tree t = (1:1,2:-0.1); end;"),
              HasSubstr("trees.nex, line 3, column 17 (character 76): tip \"Anas_crecca\" has a "
                        "negative branch length, -0.1"));
  // The block's notice comes before the tree's. In tree a only the branch above (x,y) counts as
  // internal, so it is 1 of 1; the root is left out.
  EXPECT_EQ(parseNexusText("#NEXUS\nbegin trees; tree a = ((x:1,y:1),z:1); tree b = (x:1,y:1);"
                           " end;",
                           "t.nex")
                .notices,
            (Notices{{"t.nex: the TREES block holds 2 trees", "Used the first tree"},
                     {"t.nex: 1 of the 1 internal branches has no length",
                      "Read them as length 0 (the tips below share no history along them)"}}));
}

TEST(NexusReader, ChoosesTheFormatFromTheFirstWord) {
  EXPECT_TRUE(isNexusText("#NEXUS\n"));
  EXPECT_TRUE(isNexusText("\n\t #Nexus begin"));
  // The word counts only at the start of the text, after blanks.
  EXPECT_FALSE(isNexusText("(a:1,b:1); #NEXUS"));
  EXPECT_FALSE(isNexusText("#NEXU"));
  TreeFile newick = readTreeFile(kData + "/newick_r_style.tre");
  EXPECT_EQ(tipCount(newick.tree), 4);
  EXPECT_TRUE(newick.notices.empty());
  EXPECT_THROW(readTreeFile(kData + "/no_such_tree.nex"), InputError);
}

TEST(NexusReader, EveryFaultGivesItsMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"#NEXUS\nbegin taxa; dimensions ntax=2; end;",
       "trees.nex: the NEXUS file has no TREES block"},
      {"#NEXUS\nbegin trees; translate 1 a; end;", "trees.nex: the TREES block holds no TREE"},
      {"#NEXUS\nbegin trees; tree t (a:1,b:1); end;",
       "trees.nex, line 2, column 14 (character 21): TREE statement has no \"=\""},
      {"#NEXUS\nbegin trees; tree t = (a:1,b:1)",
       "line 2, column 14 (character 21): statement "
       "\"tree\" is not ended by \";\""},
      {"#NEXUS\n[open comment\nbegin trees; tree t = (a:1,b:1); end;",
       "line 2, column 1 (character 8): comment \"[\" is never closed"},
      {"#NEXUS\nbegin trees; translate 'a b, 2 c; tree t = (a:1);",
       "line 2, column 24 (character 31): quote ' is never closed"},
      {"#NEXUS\nbegin trees; translate 1 a, 1 b; tree t = (1:1,2:1); end;",
       "line 2, column 29 (character 36): TRANSLATE lists the key \"1\" twice"},
      {"#NEXUS\nbegin trees; translate 1 a, 2; tree t = (1:1,2:1); end;",
       "TRANSLATE entry \"2\" has no name"},
      {"#NEXUS\nbegin trees; translate 1 a,; tree t = (1:1,2:1); end;",
       "TRANSLATE ends with \",\""},
      {"#NEXUS\nbegin trees; translate 1 a,,2 b; tree t = (1:1,2:1); end;",
       "TRANSLATE entry is empty"},
      {"#NEXUS\nbegin trees; translate 1 a, 2 a; tree t = (1:1,2:1); end;",
       "trees.nex: tip names must be unique, but these occur more than once: \"a\" (2 tips)"},
      {"#NEXUS\nbegin trees;\ntree t = (a:1,b);\nend;",
       "trees.nex, line 3, column 16 (character 36): tip \"b\" has no branch length"},
      {"#NEXUS\nbegin trees;\ntree t = (a:1,b:1) (c:1);\nend;",
       "line 3, column 20 (character 40): expected \";\" after the tree's last \")\""},
      // Characters, not bytes: an "é" before the tree once counted as two.
      {"#NEXUS\n[\xC3\xA9]\nbegin trees; tree t = (a:1,b);\nend;",
       "trees.nex, line 3, column 29 (character 40): tip \"b\" has no branch length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(nexusError(c.text), HasSubstr(c.message));
  }
  // One ")" is short here; this checks the type of the exception, not its wording.
  EXPECT_THROW(parseNexusText("#NEXUS\nbegin trees; tree t = ((a:1,b:1); end;", "t"),
               TreeFormatError);
}

}  // namespace
}  // namespace sylvara
