#include "phylogeny/group_subtrees.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "phylogeny/newick_reader.h"
#include "tests/phylogeny/random_newick.h"
#include "tree_class/tree_index.h"

namespace sylvara {
namespace {

PhyloTree tree(const std::string& text) { return parseNewickText(text, "test.tre"); }

// pruneToTips with the tips chosen by their (unique) names, in O(n) for a caterpillar's sake.
PrunedTree pruneToNames(const PhyloTree& full, const std::vector<std::string>& names) {
  const std::unordered_set<std::string> chosen(names.begin(), names.end());
  std::vector<bool> keep;
  for (auto it = full.begin(); it != full.end(); ++it) {
    if (!it->isInternal) {
      keep.push_back(chosen.count(it->name) > 0);
    }
  }
  return pruneToTips(full, keep);
}

// Names, lengths in full precision, and the root's length after ")" when it is not 0.
std::string newick(const PhyloTree& t) {
  if (t.empty()) {
    return "";
  }
  auto length = [](double x) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, ":%.17g", x);
    return std::string(buffer);
  };
  std::string text;
  // Iterative: a node is opened on the way down and closed when the walk leaves its subtree.
  std::vector<PhyloTree::const_pre_order_iterator> open;
  for (auto it = t.begin(); it != t.end(); ++it) {
    while (!open.empty() && open.back() != t.parent(it)) {
      text += ")" + length(open.back()->branchLength);
      open.pop_back();
    }
    if (!open.empty() && t.first_child(open.back()) != it) {
      text += ",";
    }
    if (it->isInternal) {
      text += "(";
      open.push_back(it);
    } else {
      text += it->name + length(it->branchLength);
    }
  }
  while (open.size() > 1) {
    text += ")" + length(open.back()->branchLength);
    open.pop_back();
  }
  text += ")";
  if (t.begin()->branchLength != 0.0) {
    text += length(t.begin()->branchLength);
  }
  return text + ";";
}

// The pruning as a sequence of container edits, each pass over the whole tree: remove the
// tips not listed, then childless internal nodes until none is left, then merge the first
// single-child internal node in pre-order until none is left. Quadratic, and obviously so.
PrunedTree referencePrune(PhyloTree w, const std::vector<std::string>& names) {
  PrunedTree result;
  std::vector<PhyloTree::pre_order_iterator> doomed;
  for (auto it = w.begin(); it != w.end(); ++it) {
    if (!it->isInternal && std::find(names.begin(), names.end(), it->name) == names.end()) {
      doomed.push_back(it);
    }
  }
  for (auto it : doomed) {
    w.erase(it);
  }
  for (bool again = true; again;) {
    doomed.clear();
    for (auto it = w.begin(); it != w.end(); ++it) {
      if (it->isInternal && w.child_count(it) == 0) {
        doomed.push_back(it);
      }
    }
    for (auto it : doomed) {
      w.erase(it);
    }
    again = !doomed.empty();
  }
  for (;;) {
    auto x = w.begin();
    while (x != w.end() && !(x->isInternal && w.child_count(x) == 1)) {
      ++x;
    }
    if (x == w.end()) {
      break;
    }
    const auto y = w.first_child(x);
    if (w.parent(x).is_null()) {
      PhyloTree copy = w.subtree_copy(y);
      copy.begin()->isInternal = true;
      copy.begin()->branchLength = 0.0;
      copy.begin()->nodeId = 0;
      result.newRootIsPolytomy = copy.child_count(copy.begin()) > 2;
      w = std::move(copy);
    } else {
      PhyloTree copy = w.subtree_copy(y);
      copy.begin()->branchLength = x->branchLength + y->branchLength;
      w.replace(x, copy.begin());
    }
  }
  result.tree = std::move(w);
  return result;
}

void expectSameRecords(const PhyloTree& actual, const PhyloTree& expected) {
  ASSERT_EQ(newick(actual), newick(expected));
  ASSERT_EQ(actual.size(), expected.size());
  auto a = actual.begin();
  for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
    EXPECT_EQ(a->isInternal, e->isInternal);
    EXPECT_EQ(a->nodeId, e->nodeId);
    EXPECT_EQ(a->branchLength, e->branchLength);
    EXPECT_EQ(a->name, e->name);
    EXPECT_EQ(a->effectSize, e->effectSize);
    EXPECT_EQ(a->variance, e->variance);
    EXPECT_EQ(a->groupCode, e->groupCode);
  }
}

TEST(PruneToGroups, CutsTheWorkedExamples) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
    const char* pruned;
    bool poly;
  };
  const Case kCases[] = {
      {"((a:1,b:1):1,(c:1,d:1):1);", {"a", "c", "d"}, "(a:2,(c:1,d:1):1);", false},
      {"((a:1,b:1):1,(c:1,d:1):1);", {"c", "d"}, "(c:1,d:1);", false},
      {"((a:1,b:1,c:1):1,d:1);", {"a", "b", "c"}, "(a:1,b:1,c:1);", true},
      {"((a:1,b:1):1,c:2);", {"a"}, "(a:2);", false},
      // A name no tip carries removes nothing by itself.
      {"((a:1,b:1):1,c:2);", {"a", "b", "zz"}, "(a:1,b:1);", false},
      // A chain of single-child nodes becomes one branch carrying the sum of its lengths.
      {"((((a:1,b:1):1,x:1):2,y:1):3,c:1);", {"a", "b", "c"}, "((a:1,b:1):6,c:1);", false},
      // A polytomy below the new root is no "poly" line; only the new root's children count.
      {"(((a:1,b:1,c:1):1,d:1):1,e:1);", {"a", "b", "c", "d"}, "((a:1,b:1,c:1):1,d:1);", false},
      {"((a:1,b:1):1,c:2);", {}, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const PhyloTree full = tree(c.text);
    const PrunedTree pruned = pruneToNames(full, c.names);
    if (c.pruned[0] == '\0') {
      EXPECT_TRUE(pruned.tree.empty());
    } else {
      EXPECT_EQ(newick(pruned.tree), newick(tree(c.pruned)));
      EXPECT_EQ(pruned.tree.begin()->nodeId, 0);
      EXPECT_TRUE(pruned.tree.begin()->isInternal);
    }
    EXPECT_EQ(pruned.newRootIsPolytomy, c.poly);
    EXPECT_EQ(newick(full), newick(tree(c.text))) << "the receiver is unchanged";
  }
}

TEST(PruneToGroups, OneNameGivesARootWithThatTipAndItsStudyData) {
  PhyloTree full = tree("((a:1,b:1):1.23456789,c:2);");
  for (auto it = full.begin(); it != full.end(); ++it) {
    if (it->name == "a") {
      it->effectSize = 0.7;
      it->variance = 0.05;
      it->groupCode = 4;
    }
  }
  const PrunedTree pruned = pruneToNames(full, {"a"});
  ASSERT_EQ(pruned.tree.size(), 2u);
  const TreeNode& root = *pruned.tree.begin();
  EXPECT_TRUE(root.isInternal);
  EXPECT_EQ(root.name, "node");
  EXPECT_EQ(root.nodeId, 0);
  EXPECT_EQ(root.branchLength, 0.0);
  const TreeNode& tip = *pruned.tree.first_child(pruned.tree.begin());
  EXPECT_FALSE(tip.isInternal);
  EXPECT_EQ(tip.name, "a");
  EXPECT_EQ(tip.branchLength, 2.23457);  // the root distance to 6 significant digits
  EXPECT_EQ(tip.effectSize, 0.7);
  EXPECT_EQ(tip.variance, 0.05);
  EXPECT_EQ(tip.groupCode, 4);
  EXPECT_FALSE(pruned.newRootIsPolytomy);

  EXPECT_TRUE(pruneToNames(full, {"nobody"}).tree.empty());
}

TEST(PruneToGroups, KeepsStudyDataAndTipOrderOfInterleavedGroups) {
  PhyloTree full = tree("((a:1,(b:1,c:1):1):1,(d:1,e:1):1);");
  int code = 0;
  for (auto it = full.begin(); it != full.end(); ++it) {
    if (!it->isInternal) {
      it->groupCode = code % 2;
      it->effectSize = code++;
    }
  }
  const PrunedTree even = pruneToNames(full, {"e", "a", "c"});  // listed out of tip order
  EXPECT_EQ(newick(even.tree), newick(tree("((a:1,c:2):1,e:2);")));
  std::vector<double> effects;
  for (auto it = even.tree.begin(); it != even.tree.end(); ++it) {
    if (!it->isInternal) {
      effects.push_back(it->effectSize);
      EXPECT_EQ(it->groupCode, 0);
    }
  }
  EXPECT_THAT(effects, ::testing::ElementsAre(0, 2, 4));
}

// Lengths of one decimal, zero included; the extra single-child clade (x) is always there.
std::string randomTree(std::mt19937_64& random, int tips) {
  std::uniform_int_distribution<int> length(0, 30);
  auto text = [&]() { return ":" + std::to_string(length(random) / 10.0).substr(0, 4); };
  return "(" + pooledRandomTree(random, tips, text) + ",(x:1));";
}

TEST(PruneToGroups, EqualsStepByStepPruningOnRandomTrees) {
  std::mt19937_64 random(3);
  for (int trial = 0; trial < 200; ++trial) {
    const int tips = 2 + trial % 25;
    const std::string text = randomTree(random, tips);
    PhyloTree full = tree(text);
    double effect = 0.5;
    for (auto it = full.begin(); it != full.end(); ++it) {
      it->effectSize = effect;
      it->variance = effect / 7.0;
      it->groupCode = static_cast<int>(effect * 10) % 5;
      effect += 1.0;
    }
    std::vector<std::string> names;
    std::vector<bool> keep;
    const int wanted = static_cast<int>(random() % (tips + 1));
    for (auto it = full.begin(); it != full.end(); ++it) {
      if (!it->isInternal) {
        const bool chosen = static_cast<int>(random() % (tips + 1)) < wanted;
        keep.push_back(chosen);
        if (chosen) {
          names.push_back(it->name);
        }
      }
    }
    SCOPED_TRACE(text + " kept " + std::to_string(names.size()));
    const PrunedTree pruned = pruneToTips(full, keep);
    if (names.size() != 1) {
      const PrunedTree expected = referencePrune(full, names);
      expectSameRecords(pruned.tree, expected.tree);
      EXPECT_EQ(pruned.newRootIsPolytomy, expected.newRootIsPolytomy);
    }
  }
}

TEST(PruneToGroups, CutsEveryGroupOfAPartitionInOneCall) {
  std::mt19937_64 random(17);
  for (int trial = 0; trial < 60; ++trial) {
    const int tips = 2 + trial % 40;
    const std::string text = randomTree(random, tips);
    SCOPED_TRACE(text);
    const PhyloTree full = tree(text);
    const std::size_t m = 1 + random() % 6;
    std::vector<std::vector<std::size_t>> groups(m);
    std::vector<std::vector<std::string>> names(m);
    std::size_t tip = 0;
    for (auto it = full.begin(); it != full.end(); ++it) {
      if (!it->isInternal) {
        const std::size_t g = random() % m;
        groups[g].push_back(tip++);
        names[g].push_back(it->name);
      }
    }
    const std::vector<PrunedTree> pruned = pruneToGroups(full, groups);
    ASSERT_EQ(pruned.size(), m);
    for (std::size_t g = 0; g < m; ++g) {
      SCOPED_TRACE(g);
      if (groups[g].size() == 1) {
        EXPECT_EQ(pruned[g].tree.size(), 2u);
        continue;
      }
      const PrunedTree expected = referencePrune(full, names[g]);
      expectSameRecords(pruned[g].tree, expected.tree);
      EXPECT_EQ(pruned[g].newRootIsPolytomy, expected.newRootIsPolytomy);
    }
  }
}

// The pruning is iterative and linear: a caterpillar of 10^5 tips, cut down to every other tip.
TEST(PruneToGroups, HandlesACaterpillarOfAHundredThousandTips) {
  const int n = 100000;
  const PhyloTree full = tree(caterpillarNewick(n));
  std::vector<std::string> names;
  for (int i = 0; i < n; i += 2) {
    names.push_back("t" + std::to_string(i));
  }
  const PrunedTree pruned = pruneToNames(full, names);
  std::size_t tips = 0;
  double lastLength = 0.0;
  for (auto it = pruned.tree.begin(); it != pruned.tree.end(); ++it) {
    if (!it->isInternal) {
      ++tips;
    } else if (it != pruned.tree.begin()) {
      lastLength = it->branchLength;
    }
  }
  EXPECT_EQ(tips, names.size());
  EXPECT_EQ(lastLength, 2.0);  // each spine node lost its odd tip and was merged downwards
}

std::vector<bool> flagsOf(const PhyloTree& full, const std::vector<std::string>& names) {
  std::vector<bool> keep;
  for (auto it = full.begin(); it != full.end(); ++it) {
    if (!it->isInternal) {
      keep.push_back(std::find(names.begin(), names.end(), it->name) != names.end());
    }
  }
  return keep;
}

TEST(PruneKeepingRoot, KeepsTheRootWhereItIs) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
    const char* pruned;
  };
  const Case kCases[] = {
      // The root stays with one child: c and d keep their root distance 2.
      {"((a:1,b:1):1,(c:1,d:1):1);", {"c", "d"}, "((c:1,d:1):1);"},
      {"((a:1,b:1):1,(c:1,d:1):1);", {"a", "c", "d"}, "(a:2,(c:1,d:1):1);"},
      {"((a:1,b:1):1,c:2);", {"b"}, "(b:2);"},
      {"((((a:1,b:1):1,x:1):2,y:1):3,c:1);", {"a", "b"}, "((a:1,b:1):6);"},
      // The root's own length and record survive.
      {"((a:1,b:1):1,c:2):0.5;", {"a", "b", "c"}, "((a:1,b:1):1,c:2):0.5;"},
      {"((a:1,b:1):1,c:2);", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const PhyloTree full = tree(c.text);
    const PhyloTree pruned = pruneKeepingRoot(full, flagsOf(full, c.names));
    if (c.pruned[0] == '\0') {
      EXPECT_TRUE(pruned.empty());
      continue;
    }
    EXPECT_EQ(newick(pruned), newick(tree(c.pruned)));
    EXPECT_EQ(pruned.begin()->nodeId, full.begin()->nodeId);
  }
}

// M(i, j), the root distance of the most recent common ancestor of tips i and j.
double sharedPath(const TreeIndex& index, std::size_t i, std::size_t j) {
  const std::size_t a = std::min(index.tipNode(i), index.tipNode(j));
  const std::size_t b = std::max(index.tipNode(i), index.tipNode(j));
  return index.rootDistance(index.commonAncestor(a, b));
}

TEST(PruneKeepingRoot, GivesTheWholeCovarianceRestrictedToTheKeptTips) {
  std::mt19937_64 random(11);
  for (int trial = 0; trial < 100; ++trial) {
    const PhyloTree full = tree(randomTree(random, 2 + trial % 20));
    const TreeIndex whole(full);
    std::vector<bool> keep(whole.tipCount());
    std::vector<std::size_t> rows;
    for (std::size_t t = 0; t < keep.size(); ++t) {
      keep[t] = random() % 3 != 0;
      if (keep[t]) {
        rows.push_back(t);
      }
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    const PhyloTree pruned = pruneKeepingRoot(full, keep);
    ASSERT_EQ(pruned.empty(), rows.empty());
    if (rows.empty()) {
      continue;
    }
    const TreeIndex part(pruned);
    ASSERT_EQ(part.tipCount(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(part.node(part.tipNode(i)).name, whole.node(whole.tipNode(rows[i])).name);
      for (std::size_t j = 0; j <= i; ++j) {
        EXPECT_NEAR(sharedPath(part, i, j), sharedPath(whole, rows[i], rows[j]), 1e-13);
      }
    }
  }
}

}  // namespace
}  // namespace sylvara
