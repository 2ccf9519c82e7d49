#pragma once

#include <cstddef>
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

/// Tip names to put in place of the names written in a tree (a NEXUS TRANSLATE table).
using TipTranslation = std::unordered_map<std::string, std::string>;

/// Reads the whole file and parses it as one Newick tree (see parseNewickText). Throws
/// InputError "Could not open: <path>" when the path cannot be opened or read (a directory
/// included), and whatever parseNewickText throws.
PhyloTree readNewick(const std::string& path);

/// The whole text of a tree file. Throws InputError "Could not open: <path>" when the path
/// cannot be opened or read (a directory included).
std::string readTreeText(const std::string& path);

/// Builds the tree written in `text`; `fileName` only names the source in messages.
/// Tips need a name and a ":" length; internal nodes take an optional label (ignored) and an
/// optional ":" length (0.0 without, which a notice reports); the root's label and length are
/// ignored; ";" ends the tree. Trees after the first are counted, not built, for a notice
/// "... holds N trees ACTION: Used the first tree"; each must begin with "(" and close its
/// parentheses before its ";". A name or label is quoted ('...') or plain. A quoted one is
/// everything between its quotes, '' standing for one quote and each blank becoming "_" (so
/// that the name can be written in a data file); a plain one drops blanks and [...] comments
/// (nested ones included), so a blank inside it joins its parts. Every tip name found in
/// `translate` is replaced by its entry. Node numbers follow pre-order, the root is 0.
/// Throws TreeFormatError when the counts of "(" and ")" outside names and comments are zero, or
/// differ both in the whole text and in the first tree, and InputError naming the file and the
/// character position for every other fault: negative branch lengths (all of them listed) and
/// duplicate tip names included.
TreeFile parseNewick(const std::string& text, const std::string& fileName,
                     const TipTranslation& translate = {});

/// parseNewick's tree, without its notices.
PhyloTree parseNewickText(const std::string& text, const std::string& fileName);

/// Throws InputError naming the file and listing the tip names that occur more than once.
void rejectDuplicateTipNames(const PhyloTree& tree, const std::string& fileName);

/// "<file>, character N" for a byte offset into a file's text, or "<file>, line L, column C
/// (character N)" when the text has several lines; characters are UTF-8 code points.
std::string textPosition(const std::string& text, std::size_t offset, const std::string& fileName);

/// The message of the TreeFormatError for unbalanced parentheses.
inline constexpr const char* kUnbalancedParentheses =
    "phylogy format incorrect, unbalanced paraenthese...";

}  // namespace sylvara
