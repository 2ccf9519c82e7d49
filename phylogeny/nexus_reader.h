#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// A tree read from a file, with the findings that do not stop the run as (error text, action
/// text) pairs for the driver to print as notices without exit.
struct TreeFile {
  PhyloTree tree;
  std::vector<std::pair<std::string, std::string>> notices;
};

/// True when the text starts with "#NEXUS" in any letter case, after blanks or a byte-order
/// mark.
bool isNexusText(const std::string& text);

/// Reads a tree file: NEXUS when isNexusText holds for its text, Newick otherwise. Throws
/// what readTreeText, parseNexusText and parseNewickText throw.
TreeFile readTreeFile(const std::string& path);

/// The first TREE statement of the TREES block, TRANSLATE applied; the tree text itself follows
/// the Newick rules (parseNewickText), with positions counted in the whole file. A block of
/// several trees gives a notice "... ACTION: Used the first tree". Throws InputError naming the
/// file (and the position where there is one) when the block or statement is missing or
/// malformed, and for duplicate tip names after translation.
TreeFile parseNexusText(const std::string& text, const std::string& fileName);

/// A TRANSLATE table: key → tip name.
using TranslateTable = std::unordered_map<std::string, std::string>;

/// The table of one TRANSLATE statement: `statement` is its text from the word TRANSLATE up to,
/// not including, its ";", and positions in messages are counted in it. Throws InputError
/// naming `fileName` for an empty entry, a key without a name, a key listed twice or a final
/// ",".
TranslateTable readTranslateStatement(const std::string& statement, const std::string& fileName);

/// Renames every tip whose name is a key of `table`, then throws InputError naming `fileName`
/// for duplicate tip names. An empty table changes nothing.
void applyTranslate(PhyloTree& tree, const TranslateTable& table, const std::string& fileName);

}  // namespace sylvara
