#pragma once

#include <string>

#include "phylogeny/newick_reader.h"

namespace sylvara {

/// True when the text starts with "#NEXUS" in any letter case, after blanks or a byte-order
/// mark.
bool isNexusText(const std::string& text);

/// Reads a tree file: NEXUS when isNexusText holds for its text, Newick otherwise. Throws
/// what readTreeText, parseNexusText and parseNewickText throw.
TreeFile readTreeFile(const std::string& path);

/// The first TREE statement of the TREES block, TRANSLATE applied; the tree text itself follows
/// the Newick rules (parseNewick), with positions counted in the whole file. TRANSLATE keys and
/// names may be quoted as tree names are. A block of several trees gives a notice "... ACTION:
/// Used the first tree", before the tree's own notices. Throws InputError naming the file (and
/// the position where there is one) when the block or statement is missing or malformed, and
/// for what parseNewick refuses, duplicate tip names after translation included.
TreeFile parseNexusText(const std::string& text, const std::string& fileName);

/// The table of one TRANSLATE statement, read as parseNexusText reads it: `statement` is its
/// text from the word TRANSLATE up to, not including, its ";", and positions in messages are
/// counted in it. Throws InputError naming `fileName` for an empty entry, a key without a name,
/// a key listed twice or a final ",".
TipTranslation readTranslateStatement(const std::string& statement, const std::string& fileName);

}  // namespace sylvara
