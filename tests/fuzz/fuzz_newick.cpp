// Coverage-guided fuzzing of the tree reader and of everything done with a tree before the
// analyses: walks, drawing, summary queries, ultrametric preparation and copies.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/errors.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_drawing.h"
#include "phylogeny/tree_queries.h"
#include "phylogeny/ultrametric.h"
#include "tree_class/tree_traversal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const sylvara::TreeFile file = sylvara::parseNewick(text, "fuzz.txt");
    const sylvara::PhyloTree& tree = file.tree;
    std::size_t pre = 0;
    std::size_t post = 0;
    for (const auto& it : sylvara::preorder(tree)) {
      ++pre;
      if (!it.is_top() && !(it.node().branchLength >= 0.0)) {
        __builtin_trap();  // the reader refuses negative lengths
      }
    }
    for (const auto& it : sylvara::postorder(tree)) {
      post += it.is_top() == (post + 1 == tree.size()) ? 1 : 0;
    }
    if (pre != tree.size() || post != tree.size()) {
      __builtin_trap();  // a walk missed a node, or the root did not come last
    }
    std::ostringstream drawing;
    sylvara::printTree(drawing, tree, sylvara::cp437Glyphs());
    if (drawing.str().size() != sylvara::drawingSize(tree, sylvara::cp437Glyphs())) {
      __builtin_trap();
    }
    const int tips = sylvara::tipCount(tree);
    if (static_cast<std::size_t>(tips) != sylvara::tipNames(tree).size() ||
        sylvara::rootDistances(tree).size() != static_cast<std::size_t>(tips)) {
      __builtin_trap();
    }
    sylvara::polytomyCount(tree);
    if (sylvara::isUltrametric(tree)) {
      const sylvara::PhyloTree even = sylvara::makeUltrametric(tree);
      if (sylvara::tipCount(even) != tips || !sylvara::isUltrametric(even)) {
        __builtin_trap();
      }
    }
  } catch (const sylvara::InputError&) {
  } catch (const sylvara::TreeFormatError&) {
  }
  return 0;
}
