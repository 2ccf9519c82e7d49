#pragma once

#include <cstddef>
#include <string>

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// Reads the whole file and parses it as one Newick tree (see parseNewickText). Throws
/// InputError "Could not open: <path>" when the path cannot be opened or read (a directory
/// included), and whatever parseNewickText throws.
PhyloTree readNewick(const std::string& path);

/// The whole text of a tree file. Throws InputError "Could not open: <path>" when the path
/// cannot be opened or read (a directory included).
std::string readTreeText(const std::string& path);

/// Builds the tree written in `text`; `fileName` only names the source in messages.
/// Tips need a name and a ":" length; internal nodes take an optional label (ignored) and an
/// optional ":" length (0.0 without); the root's label and length are ignored; ";" ends the
/// tree. Whitespace is dropped everywhere (a blank inside a name joins its parts) and [...]
/// comments, nested ones included, are skipped. Node numbers follow pre-order, the root is 0.
/// Throws TreeFormatError when the counts of "(" and ")" differ or are zero, and InputError
/// naming the file and the character position for every other fault, duplicate tip names
/// included.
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
