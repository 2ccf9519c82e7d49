// Coverage-guided fuzzing of the tree reader and of everything done with a tree before the
// analyses: drawing, summary queries, ultrametric preparation and copies.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/errors.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/tree_drawing.h"
#include "phylogeny/tree_queries.h"
#include "phylogeny/ultrametric.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const sylvara::PhyloTree tree = sylvara::parseNewickText(text, "fuzz.txt");
    std::ostringstream drawing;
    sylvara::printTree(drawing, tree, sylvara::cp437Glyphs());
    const int tips = sylvara::tipCount(tree);
    if (static_cast<std::size_t>(tips) != sylvara::tipNames(tree).size()) {
      __builtin_trap();
    }
    sylvara::polytomyCount(tree);
    if (sylvara::isUltrametric(tree)) {
      const sylvara::PhyloTree even = sylvara::makeUltrametric(tree);
      if (sylvara::tipCount(even) != tips) {
        __builtin_trap();
      }
    }
  } catch (const sylvara::InputError&) {
  } catch (const sylvara::TreeFormatError&) {
  }
  return 0;
}
