/*
 * Checks how TreeStream cuts a Newick or NEXUS file into one TreeText per tree, and how
 * parseTreeText turns such a piece into a tree. The fixture writes literal text into a temporary
 * directory and reads it back, so a test can compare the raw pieces, the parsed trees or the
 * message of an InputError. Messages lose their directory prefix before they are compared, because
 * the directory name differs from run to run.
 */
#include "phylogeny/tree_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {
namespace {

using testing::HasSubstr;

// Each test writes its tree files into a directory of its own.
class TreeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/sylvara-stream-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = directory_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned. Binary mode keeps "\r\n" and the byte offsets as
    // written.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Every tree of the file, parsed.
  std::vector<PhyloTree> readAll(const std::string& path) {
    TreeStream stream(path);
    std::vector<PhyloTree> trees;
    TreeText text;
    while (stream.next(&text)) {
      // Positions count from 1, so the first tree is checked while the vector is still empty. An
      // ASSERT_ macro would not compile here, as it returns without a value.
      EXPECT_EQ(text.position, trees.size() + 1);
      trees.push_back(parseTreeText(text, path).tree);
    }
    return trees;
  }

  // The message of the first fault met while reading and parsing every tree.
  std::string errorOf(const std::string& name, const std::string& text) {
    const std::string path = write(name, text);
    try {
      // Opening, cutting and parsing all happen inside this call, so a fault from any of the three
      // is caught.
      readAll(path);
    } catch (const InputError& e) {
      std::string message = e.what();
      // Relies on the message starting with the path: dropping the directory and its slash leaves
      // "a.nwk, tree 2, ...".
      return message.substr(directory_.size() + 1);
    }
    return "no error";
  }

  std::string directory_;
};

TEST_F(TreeStreamTest, GivesOneNewickTreePerSemicolon) {
  const std::string path =
      write("t.nwk", "\xEF\xBB\xBF(a:1,b:2);\r\n[&R] (b:1,a:2);\n[; in a comment]\n(a:3,b:3)\n \n");
  TreeStream stream(path);
  EXPECT_FALSE(stream.isNexus());
  TreeText t;
  ASSERT_TRUE(stream.next(&t));
  EXPECT_EQ(t.text, "(a:1,b:2);");
  EXPECT_EQ(t.offset, 3u);  // after the byte-order mark
  ASSERT_TRUE(stream.next(&t));
  // A piece starts right after the previous semicolon, so line breaks and comments ahead of a tree
  // belong to its text.
  EXPECT_EQ(t.text, "\r\n[&R] (b:1,a:2);");
  EXPECT_EQ(t.position, 2u);
  ASSERT_TRUE(stream.next(&t));
  EXPECT_EQ(t.text, "\n[; in a comment]\n(a:3,b:3)\n \n");  // the last ";" may be missing
  EXPECT_FALSE(stream.next(&t));
  EXPECT_EQ(stream.count(), 3u);

  const std::vector<PhyloTree> trees = readAll(path);
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(tipNames(trees[1]), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(rootDistance(trees[2], "b"), 3.0);
}

TEST_F(TreeStreamTest, SemicolonInAQuotedLabelEndsNothingButAnApostropheInsideANameIsText) {
  TreeStream stream(write("q.nwk", "('x;y':1,b:1);(Smith's_frog:1,'it''s':2);\n"));
  TreeText t;
  ASSERT_TRUE(stream.next(&t));
  EXPECT_EQ(t.text, "('x;y':1,b:1);");
  ASSERT_TRUE(stream.next(&t));
  EXPECT_EQ(t.text, "(Smith's_frog:1,'it''s':2);");
  // The line break after the last semicolon is not taken for another tree.
  EXPECT_FALSE(stream.next(&t));
}

TEST_F(TreeStreamTest, GivesEveryTreeOfEveryTreesBlockWithItsBlocksTranslate) {
  const std::string path =
      write("t.nex",
            "#NEXUS\n[comment; with semicolon]\nBEGIN TAXA; TAXLABELS x y;END;\n"
            "Begin Trees;\n Translate 1 x, 2 yy;\n"
            " tree one = [&R] (1:1,2:2);\n"
            " TREE * 'two; quoted' = (2:1,1:2);\n"
            " utree three=(1:3,2:3);\nEND;\n"
            "begin trees; tree four = (x:4,yy:4); end;\n");
  TreeStream stream(path);
  EXPECT_TRUE(stream.isNexus());
  TreeText t;
  ASSERT_TRUE(stream.next(&t));
  // The piece begins directly after the "=", with the blank and the rooting comment still in it,
  // and the keys 1 and 2 are not yet translated.
  EXPECT_EQ(t.text, " [&R] (1:1,2:2);");
  // Opens a second stream on the same path, so it starts again at tree one although the first
  // stream has already moved on.
  const std::vector<PhyloTree> trees = readAll(path);
  ASSERT_EQ(trees.size(), 4u);
  EXPECT_EQ(tipNames(trees[0]), (std::vector<std::string>{"x", "yy"}));
  // Tips keep the order of the tree text, not of the table: (2:1,1:2) gives yy before x. The
  // semicolon in this tree's quoted name must not end the statement.
  EXPECT_EQ(tipNames(trees[1]), (std::vector<std::string>{"yy", "x"}));
  EXPECT_EQ(tipNames(trees[2]), (std::vector<std::string>{"x", "yy"}));
  EXPECT_EQ(tipNames(trees[3]), (std::vector<std::string>{"x", "yy"}));  // no table of its own
  EXPECT_EQ(rootDistance(trees[3], "yy"), 4.0);
}

TEST_F(TreeStreamTest, FaultsNameTheTreeAndThePlaceInTheFile) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"a.nwk", "(a:1,b:1);\n(a:1,b);\n",
       "a.nwk, tree 2, line 2, column 7 (character 18): tip \"b\" has no branch length"},
      {"b.nwk", "(a:1,b:1);\n((a:1,b:1);\n",
       "b.nwk, tree 2, line 2, column 1 (character 12): the tree's parentheses do not pair up "
       "(its text holds 2 \"(\" and 1 \")\""},
      {"c.nwk", "(a:1,b:1);\n[open",
       "c.nwk, line 2, column 1 (character 12): comment \"[\" is never closed by \"]\""},
      {"d.nwk", "(a:1,b:1);\n('open:1);",
       "d.nwk, line 2, column 2 (character 13): quote ' is never closed"},
      {"e.nex", "#NEXUS\nbegin trees;\n translate 1 x, 2 x;\n tree t = (1:1,2:1);\nend;",
       "e.nex, tree 1: tip names must be unique, but these occur more than once: \"x\" (2 tips)"},
      {"f.nex", "#NEXUS\nbegin trees;\n translate\n  1 x,\n  1 y;\n tree t = (1:1,2:1);\nend;",
       "f.nex, TRANSLATE, line 5, column 3 (character 41): TRANSLATE lists the key \"1\" twice"},
      {"g.nex", "#NEXUS\nbegin trees;\n tree t = (a:1,b:1);\n tree u = (a:1,b:1)",
       "g.nex, line 4, column 2 (character 43): statement \"tree\" is not ended by \";\""},
      {"h.nex", "#NEXUS\nbegin trees;\n tree t = (a:1,b:1);\n translate 1 a;\nend;",
       "h.nex, line 4, column 2 (character 43): TRANSLATE comes after a TREE statement"},
      {"i.nex", "#NEXUS\nbegin trees;\n tree t (a:1,b:1);\nend;",
       "i.nex, line 3, column 2 (character 22): TREE statement has no \"=\" before its tree"},
      {"j.nex", "#NEXUS\nbegin taxa; taxlabels a b; end;\n",
       "j.nex: the NEXUS file has no TREES block"},
      {"k.nex", "#NEXUS\nbegin trees; end;\n", "k.nex: the TREES block holds no TREE statement"},
      {"l.nex", "#NEXUS\nbegin trees;\n tree t = (a:1,b:1);\n tree u = [&R]\n  (a:1,b:x);\nend;",
       "l.nex, tree 2, line 5, column 10 (character 66): tip \"b\": branch length \"x\" is not a "
       "number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(errorOf(c.name, c.text), HasSubstr(c.message));
  }
}

TEST_F(TreeStreamTest, ReportsAFileThatCannotBeOpened) {
  try {
    // On Linux a directory can be opened for reading and only the read fails, so a check of the
    // open alone would miss this case. Nothing calls next() here, so the constructor itself has to
    // throw.
    TreeStream stream(directory_);
    ADD_FAILURE() << "a directory was opened";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open: " + directory_);
  }
  EXPECT_THROW(TreeStream(directory_ + "/missing.nwk"), InputError);
}

}  // namespace
}  // namespace sylvara
