#include "phylogeny/newick_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/errors.h"
#include "phylogeny/nexus_reader.h"
#include "phylogeny/tree_queries.h"
#include "tests/phylogeny/random_newick.h"

namespace sylvara {
namespace {

using testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// "InputError: <what> ACTION: <action>", "TreeFormatError: <what>", or "no error".
std::string readError(const std::string& text) {
  try {
    parseNewickText(text, "tree.txt");
  } catch (const InputError& e) {
    return std::string("InputError: ") + e.what() + " ACTION: " + e.action();
  } catch (const TreeFormatError& e) {
    return std::string("TreeFormatError: ") + e.what();
  }
  return "no error";
}

struct Row {
  std::string name;
  bool internal;
  int id;
  double length;
};

std::vector<Row> rows(const PhyloTree& tree) {
  std::vector<Row> out;
  for (const TreeNode& n : tree) {
    out.push_back({n.name, n.isInternal, n.nodeId, n.branchLength});
  }
  return out;
}

void expectRows(const PhyloTree& tree, const std::vector<Row>& expected) {
  std::vector<Row> got = rows(tree);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].internal, expected[i].internal);
    EXPECT_EQ(got[i].id, expected[i].id);
    EXPECT_EQ(got[i].length, expected[i].length);  // exact: the text's own double
  }
}

TEST(NewickReader, EveryFaultGivesItsMessage) {
  const std::string unbalanced =
      "TreeFormatError: phylogy format incorrect, unbalanced paraenthese...";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", unbalanced},
      {"   \n", unbalanced},
      {"a:1;", unbalanced},
      {"((a:1,b:1);", unbalanced},
      {"((a:1,b:1):1,c:2));", unbalanced},
      {"(a,b:1);",
       "InputError: tree.txt, character 3: tip \"a\" has no branch length (expected \":\" and a "
       "number, found \",\") ACTION: Exiting system"},
      {"(a:1,b);", "tree.txt, character 7: tip \"b\" has no branch length"},
      {"(a(b:1));",
       "character 3: tip \"a\" has no branch length (expected \":\" and a number, "
       "found \"(\")"},
      {"(a:,b:1);",
       "character 4: tip \"a\" has no branch length after \":\" (expected a number, "
       "found \",\")"},
      {"(a:0.5x,b:1);", "character 4: tip \"a\": branch length \"0.5x\" is not a number"},
      {"(a:1,b:0,5);", "character 11: tip \"5\" has no branch length"},  // a decimal comma
      {"(a:inf,b:1);", "tip \"a\": branch length \"inf\" is not a finite number"},
      {"(a:nan,b:1);", "tip \"a\": branch length \"nan\" is not a finite number"},
      {"(a:1e999,b:1);", "tip \"a\": branch length \"1e999\" is not a finite number"},
      {"((a:1,b:1):x1,c:1);",
       "character 12: an internal node: branch length \"x1\" is not a number"},
      {"((a:1,b:1)lbl:,c:1);", "an internal node has no branch length after \":\""},
      {"(a:1,b:1)root:abc;", "character 15: the root: branch length \"abc\" is not a number"},
      {"(a:1,b:1);x", "character 11: unexpected text after the \";\""},
      {"(a:1,b:1)(c:1,d:1);",
       "character 10: expected \";\" after the tree's last \")\", found \"(\""},
      {"(a:1,b:1):0.5:2;", "character 14: expected \";\" after the tree's last \")\", found \":\""},
      {"(a:1[comment,b:1);", "character 5: comment \"[\" is never closed by \"]\""},
      {"(a:1],b:1);", "character 5: \"]\" without an opening \"[\""},
      {"((),a:1);",
       "character 2: empty pair of parentheses \"()\" (an internal node needs at least one "
       "child)"},
      {"(a:1,(b:1,()));", "character 11: empty pair of parentheses"},
      {"(:1,b:1);", "character 2: a tip has no name (expected a name before \":\")"},
      {"(a:1,,b:1);", "character 6: expected a tip or \"(\" after \",\", found \",\""},
      {"(a:1,b:1,);", "character 10: expected a tip or \"(\" after \",\", found \")\""},
      {"(a:1,b:1;);", "character 9: expected \",\" or \")\", found \";\""},
      {"x(a:1,b:1);", "character 1: expected \"(\" to start the tree, found \"x\""},
      {")(a:1,b:1)(", "character 1: expected \"(\" to start the tree, found \")\""},
      {"(a:1:2,b:1);", "character 5: expected \",\" or \")\", found \":\""},
      {"(a:1,a:2);",
       "InputError: tree.txt: tip names must be unique, but these occur more than once: \"a\" "
       "(2 tips) ACTION: Exiting system"},
      {"(b:1,(a:1,b:1,c:1),a:1,b:1);", "\"b\" (3 tips), \"a\" (2 tips)"},
      {"(a:1,\n b);", "tree.txt, line 2, column 3 (character 9): tip \"b\" has no branch length"},
      {"(\xC3\x84:1,b);", "character 7: tip \"b\" has no branch length"},
      {"(a:1,b:1)lbl[;", "comment \"[\" is never closed"},
      {"(a:1[x [y] z,b:1);", "character 5: comment \"[\" is never closed"},  // comments nest
      // Control bytes are written as escapes: a NUL once cut the message short where printed.
      {std::string("(a:1\0,b:1);", 11),
       "character 4: tip \"a\": branch length \"1\\x00\" is not a number ACTION: Exiting system"},
      {"(a\x07:1,a\x07:1);", "occur more than once: \"a\\x07\" (2 tips)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error = readError(c.text);
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_NE(error, "no error");
  }
}

TEST(NewickReader, ListsAtMostTenDuplicateNames) {
  std::string text = "(";
  for (int i = 0; i < 12; ++i) {
    text += "t" + std::to_string(i) + ":1,t" + std::to_string(i) + ":1,";
  }
  text += "x:1);";
  std::string error = readError(text);
  EXPECT_THAT(error, HasSubstr("\"t9\" (2 tips) and 2 more ACTION"));
  EXPECT_THAT(error, testing::Not(HasSubstr("\"t10\"")));
}

TEST(NewickReader, ReadsNodesInPreOrderWithTheirLengths) {
  PhyloTree tree = parseNewickText("((a:1,b:1):1,c:2);", "t");
  expectRows(tree, {{"node", true, 0, 0.0},
                    {"node", true, 1, 1.0},
                    {"a", false, 2, 1.0},
                    {"b", false, 3, 1.0},
                    {"c", false, 4, 2.0}});
  EXPECT_EQ(tree.child_count(tree.begin()), 2u);
  const TreeNode& a = *std::next(tree.begin(), 2);
  EXPECT_EQ(a.nodeValue, -5.0);
  EXPECT_TRUE(a.nodeFlag);
  EXPECT_EQ(a.effectSize, 0.0);
  EXPECT_EQ(a.variance, 0.0);
  EXPECT_EQ(a.extraValue, 0.0);
  EXPECT_EQ(a.groupCode, 0);
}

TEST(NewickReader, AcceptsTheFormsRealTreesUse) {
  struct Case {
    const char* text;
    std::vector<Row> expected;
  };
  const std::vector<Case> cases = {
      // A label after ")" is dropped; its length belongs to the internal node.
      {"((a:1,b:1)x:2,c:1);",
       {{"node", true, 0, 0},
        {"node", true, 1, 2},
        {"a", false, 2, 1},
        {"b", false, 3, 1},
        {"c", false, 4, 1}}},
      // Support values, root label and root length; no ";".
      {"((a:1,b:1)0.95:2)root:0.5",
       {{"node", true, 0, 0}, {"node", true, 1, 2}, {"a", false, 2, 1}, {"b", false, 3, 1}}},
      // Exponent lengths keep their value; an internal node without length has 0.
      {"((a:2e-7,b:1.23e-05),c:1E+2);",
       {{"node", true, 0, 0},
        {"node", true, 1, 0},
        {"a", false, 2, 2e-7},
        {"b", false, 3, 1.23e-05},
        {"c", false, 4, 100}}},
      // Blanks and line breaks vanish, joining the parts of a name; comments vanish too.
      {"[&R] ( Homo sapiens : 0.5 ,\r\n\tPan[x] tro[&&NHX:S=y]glodytes:1 [c] ) ; \n",
       {{"node", true, 0, 0}, {"Homosapiens", false, 1, 0.5}, {"Pantroglodytes", false, 2, 1}}},
      // A comment inside a comment, as NEXUS files have them, ends with the outer "]".
      {"(a:1[&x [nested] y],b[[]]:2);",
       {{"node", true, 0, 0}, {"a", false, 1, 1}, {"b", false, 2, 2}}},
      // Single quotes enclose a name (blanks become "_"); double quotes are characters.
      {"('a b':1,\"c\":2);", {{"node", true, 0, 0}, {"a_b", false, 1, 1}, {"\"c\"", false, 2, 2}}},
      // A single child and a byte-order mark.
      {"\xEF\xBB\xBF((a:1):3,b:2);",
       {{"node", true, 0, 0}, {"node", true, 1, 3}, {"a", false, 2, 1}, {"b", false, 3, 2}}},
      {"(a:-0,b:+.25,c:0x1p-2);",
       {{"node", true, 0, 0}, {"a", false, 1, 0.0}, {"b", false, 2, 0.25}, {"c", false, 3, 0.25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expectRows(parseNewickText(c.text, "t"), c.expected);
  }
}

TEST(NewickReader, ReadsRealWorldFixtures) {
  PhyloTree tree = readNewick(kData + "/newick_real_world.tre");
  expectRows(tree, {{"node", true, 0, 0.0},
                    {"node", true, 1, 2.2},
                    {"Homo_sapiens", false, 2, 6.4},
                    {"Pan_troglodytes", false, 3, 6.4},
                    {"node", true, 4, 1.0},
                    {"Gorilla_gorilla", false, 5, 8.6},
                    {"node", true, 6, 0.5},
                    {"Pongo_abelii", false, 7, 1.23e-05},
                    {"Pongo_pygmaeus", false, 8, 2e-7},
                    {"Hylobates_lar", false, 9, 9.0},
                    {"node", true, 10, 0.0},
                    {"node", true, 11, 0.1},
                    {"Macaca_mulatta", false, 12, 29.0}});
  EXPECT_EQ(polytomyCount(tree), 2);

  PhyloTree r = readNewick(kData + "/newick_r_style.tre");
  EXPECT_EQ(tipNames(r), (std::vector<std::string>{"t3", "t1", "t2", "t4"}));
  EXPECT_EQ(rootDistance(r, "t2"), 0.0500 + 0.1853 + 0.2285);  // added from the root down

  PhyloTree timetree = readNewick(kData + "/newick_timetree.nwk");
  EXPECT_EQ(tipNames(timetree), (std::vector<std::string>{"Musmusculus", "Rattusnorvegicus",
                                                          "Homosapiens", "Pantroglodytes"}));
  EXPECT_TRUE(isUltrametric(timetree));
  EXPECT_EQ(height(timetree), 90.0);
}

TEST(NewickReader, ReadsQuotedNamesAsNewickDefinesThem) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      // The quotes go; a blank becomes "_" so that the name can be written in a data file.
      {"('b':1,'Anas (L.)':2,'a b':1);", {"b", "Anas_(L.)", "a_b"}},
      // '' is one quote; delimiters, brackets and line breaks inside quotes are the name's.
      {"('it''s':1,'x,y:z;[w]':1,'''':1,'l\nm':1);", {"it's", "x,y:z;[w]", "'", "l_m"}},
      // Blanks and comments around a quoted name are no part of it; quoted clade labels go.
      {"(( 'a' [c] :1,b:1)'clade (x)':2,c:1);", {"a", "b", "c"}},
      // A quote inside a plain name is a character, as before.
      {"(O'Brien:1,Smith's:1);", {"O'Brien", "Smith's"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tipNames(parseNewickText(c.text, "t")), c.names);
  }
  struct Fault {
    const char* text;
    const char* message;
  };
  const std::vector<Fault> faults = {
      {"('a:1,b:1);", "tree.txt, character 2: quote ' is never closed"},
      {"(a:1,b:1)'x;", "character 10: quote ' is never closed"},
      {"('a'b:1,c:1);",
       "character 5: text after the quoted name \"a\", found \"b\" (a quote inside a quoted "
       "name is written '')"},
      {"('':1,b:1);", "character 2: a tip has an empty quoted name ''"},
      {"('a':'1',b:1);", "tip \"a\": branch length \"'1'\" is not a number"},
      {"('b':1,b:1);", "these occur more than once: \"b\" (2 tips)"},
      {"('a(':1,b:1));", "unbalanced"},  // the "(" inside quotes does not count
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.text);
    EXPECT_THAT(readError(f.text), HasSubstr(f.message));
  }
}

TEST(NewickReader, RefusesNegativeLengthsNamingEveryBranch) {
  const std::string hint =
      ". Branch lengths must be 0 or more; trees from distance methods (such as neighbour "
      "joining) often have negative ones, which are usually set to 0 ACTION: Exiting system";
  struct Case {
    std::string text;
    std::string message;
  };
  std::string many = "(";
  for (int i = 0; i < 12; ++i) {
    many += "t" + std::to_string(i) + ":-1,";
  }
  many += "x:1);";
  const std::vector<Case> cases = {
      {"((a:2,b:2):-0.5,(c:1,d:1):1);",
       "InputError: tree.txt, character 12: the clade of \"a\" and \"b\" has a negative branch "
       "length, -0.5" +
           hint},
      {"((a:1,b:1):1,c:-2e-3);",
       "InputError: tree.txt, character 16: tip \"c\" has a negative branch length, -2e-3" + hint},
      {"((a:-1,(b:1,c:1,d:1)x:1):1,((e:1):-.5,f:1):-1);",
       "InputError: tree.txt, character 5: tip \"a\" has a negative branch length, -1; so do 2 "
       "more: the internal node above tip \"e\" alone at character 35, -.5; the clade of "
       "\"e\" and \"f\" at character 44, -1" +
           hint},
      {"(((a:1,b:1,c:1):1,d:1):-1,\ne:1);",
       "tree.txt, line 1, column 24 (character 24): the clade of 4 tips from \"a\" to \"d\" has a "
       "negative branch length, -1"},
      {"((a:1,b:1):-1,\n(c:1,d:1):-2);",
       "so do 1 more: the clade of \"c\" and \"d\" at line 2, column 11 (character 26), -2"},
      {many, "; so do 11 more: tip \"t1\" at character 11, -1; "},
      {many, "; tip \"t10\" at character 66, -1 and 1 more. Branch lengths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(readError(c.text), HasSubstr(c.message));
  }
  // Zero stays valid, -0 included; the root's own length is ignored, whatever its sign.
  EXPECT_EQ(readError("((a:0,b:-0):0,c:0):-1;"), "no error");
}

TEST(NewickReader, ReportsInternalBranchesWithoutLength) {
  using Notices = std::vector<std::pair<std::string, std::string>>;
  const std::string action = "Read them as length 0 (the tips below share no history along them)";
  EXPECT_EQ(parseNewick("((a:1,b:1),(c:1,d:1));", "t4.nwk").notices,
            (Notices{{"t4.nwk: 2 of the 2 internal branches have no length", action}}));
  EXPECT_EQ(parseNewick("(((a:1,b:1),c:1):1,d:1);", "t").notices,
            (Notices{{"t: 1 of the 2 internal branches has no length", action}}));
  // The root's length is never used, so it is never missed; tips always need one.
  EXPECT_TRUE(parseNewick("((a:1,b:1):1,(c:1,d:1):0);", "t").notices.empty());
  EXPECT_TRUE(parseNewick("(a:1,b:1);", "t").notices.empty());
  const TreeFile real = parseNewick(readTreeText(kData + "/newick_real_world.tre"), "real.tre");
  EXPECT_EQ(real.notices,
            (Notices{{"real.tre: 1 of the 5 internal branches has no length", action}}));
}

// A Newick file of several trees stopped at the second, though its first tree is what a run
// without --trees analyses, as for a NEXUS file.
TEST(NewickReader, UsesTheFirstOfSeveralTreesWithANotice) {
  using Notices = std::vector<std::pair<std::string, std::string>>;
  const TreeFile file = readTreeFile(kData + "/newick_three_trees.nwk");
  EXPECT_EQ(file.tree.size(), 7u);
  EXPECT_DOUBLE_EQ(rootDistance(file.tree, "Anas_acuta"), 8.2 + 6.1);  // the first tree's
  EXPECT_EQ(
      file.notices,
      (Notices{{kData + "/newick_three_trees.nwk: the file holds 3 trees", "Used the first tree"},
               {kData + "/newick_three_trees.nwk: 1 of the 2 internal branches has no length",
                "Read them as length 0 (the tips below share no history along them)"}}));
  // Trees that are never built: faults inside them beyond their shape go unseen; a final one
  // without ";" counts, as for --trees.
  EXPECT_EQ(parseNewick("(a:1,b:1);\n(c:-1,c:1)x:1[;];\n('q;':1,b);(d:1,e:1)", "t").notices,
            (Notices{{"t: the file holds 4 trees", "Used the first tree"}}));
  std::string many = "(a:1,b:1);";
  for (int i = 0; i < 100000; ++i) {
    many += "((a:1,b:1):1,c:2);\n";
  }
  EXPECT_EQ(parseNewick(many, "t").notices.front().first, "t: the file holds 100001 trees");

  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"(a:1,b:1);x",
       "character 11: unexpected text after the \";\" that ends tree 1, found \"x\" "
       "(a tree begins with \"(\")"},
      {"(a:1,b:1);\n(c:1,d:1);\nend;",
       "line 3, column 1 (character 23): unexpected text after the \";\" that ends tree 2, found "
       "\"end\""},
      {"(a:1,b:1);(c:1,d:1)(e:1);",
       "character 20: expected \";\" after the last \")\" of tree 2, found \"(\""},
      {"(a:1,b:1);(c:1,d:1),e;", "character 20: expected \";\" after the last \")\" of tree 2"},
      {"(a:1,b:1);(c:1,(d:1);", "character 11: tree 2 has 1 \"(\" never closed by \")\""},
      {"(a:1,b:1);(c:1,d:1));", "character 20: \")\" without an opening \"(\" in tree 2"},
      {"(a:1,b:1);(c:1]);", "character 15: \"]\" without an opening \"[\""},
      {"(a:1,b:1);('c:1);", "character 12: quote ' is never closed"},
      {"((a:1,b:1);(c:1,d:1);", "TreeFormatError"},  // the first tree is unbalanced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(readError(c.text), HasSubstr(c.message));
  }
}

TEST(NewickReader, FileFaultsNameTheFile) {
  for (const std::string& path : {kData + "/no_such_tree.tre", kData}) {
    SCOPED_TRACE(path);
    try {
      readNewick(path);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not open: " + path);
      EXPECT_EQ(e.action(), "Exiting system");
    }
  }
  const std::string path = kData + "/newick_missing_length.tre";
  try {
    readNewick(path);
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              path +
                  ", line 2, column 3 (character 9): tip \"b\" has no branch length "
                  "(expected \":\" and a number, found \")\")");
  }
}

TEST(NewickReader, ReadsDeepNestingAndLongLinesWithoutLimits) {
  // A caterpillar of 10^5 tips on one line: 10^5 levels of nesting, far past any word limit.
  constexpr int kTips = 100000;
  PhyloTree tree = parseNewickText(caterpillarNewick(kTips, 1), "t");
  EXPECT_EQ(tree.size(), static_cast<std::size_t>(2 * kTips - 1));
  EXPECT_EQ(tipCount(tree), kTips);
  EXPECT_EQ(rootDistance(tree, "t100000"), static_cast<double>(kTips - 1));
}

}  // namespace
}  // namespace sylvara
