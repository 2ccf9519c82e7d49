#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "phylogeny/nexus_reader.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// One tree of a tree file, as text not yet parsed.
struct TreeText {
  std::size_t position = 0;  // 1-based among the trees of the file
  std::string text;          // its Newick text, up to and including its ";" when it has one
  std::uint64_t offset = 0;  // byte offset of text[0] in the file
  std::shared_ptr<const TipTranslation> translate;  // NEXUS: the table of its TREES block
};

/// Reads the trees of a file one at a time, so that a file of any number of trees is never held
/// whole: in memory is the tree being read and a buffer of 1 MiB. A NEXUS file (one that
/// starts with "#NEXUS") gives the TREE and UTREE statements of all its TREES blocks in file
/// order, each with the TRANSLATE table of its block, which must come before the block's first
/// tree; any other file gives one Newick tree per ";" (after an optional byte-order mark), a
/// final tree without ";" included, blanks and comments after the last ";" ignored. ";" ends
/// nothing inside a [comment] or a quoted label (a ' that starts a label, '' for a quote).
class TreeStream {
 public:
  /// Opens `path`. Throws InputError "Could not open: <path>" when it cannot be opened or read.
  explicit TreeStream(const std::string& path);

  /// The next tree, or false after the last. Throws InputError naming the file and the place
  /// for a comment or quote that is never closed, a NEXUS statement without ";", a TREE
  /// statement without "=", a misplaced or second TRANSLATE, a malformed TRANSLATE entry, and,
  /// at the end of a NEXUS file without trees, for the missing TREES block or TREE statement.
  bool next(TreeText* tree);

  /// Trees given so far.
  std::size_t count() const { return count_; }

  const std::string& path() const { return path_; }
  bool isNexus() const { return nexus_; }

 private:
  struct Statement {
    std::string text;  // up to, not including, its ";"
    std::uint64_t offset = 0;
  };

  int get();
  int peek();
  bool fill();
  std::uint64_t offset() const { return bufferStart_ + pos_; }
  void skipOpening();
  bool nextNewick(TreeText* tree);
  bool nextNexus(TreeText* tree);
  bool readStatement(Statement* statement);
  void readComment(std::string* into, std::uint64_t opened);
  void readQuoted(std::string* into, std::uint64_t opened);
  [[noreturn]] void fail(std::uint64_t at, const std::string& what) const;

  std::string path_;
  std::ifstream in_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bufferStart_ = 0;
  bool nexus_ = false;
  std::size_t count_ = 0;
  // NEXUS state: inside a TREES block, its TRANSLATE table and trees so far.
  bool inTrees_ = false;
  bool sawTreesBlock_ = false;
  bool blockHasTranslate_ = false;
  std::size_t blockTrees_ = 0;
  std::shared_ptr<const TipTranslation> translate_;
};

/// The tree of `tree`, a tree of the file `path`, read by parseNewick with its TRANSLATE table,
/// and parseNewick's notices, each naming the file and the tree ("<path>, tree 17: ...").
/// Safe to call from several threads at once. Throws InputError naming the file, the tree and
/// the line, column and character in the file where the fault is, for every fault parseNewick
/// reports, unbalanced parentheses included.
TreeFile parseTreeText(const TreeText& tree, const std::string& path);

/// "line L, column C (character N)" of a byte offset into the file `path`, counted as
/// textPosition counts (characters are UTF-8 code points after a byte-order mark); "byte N"
/// when the file can no longer be read.
std::string filePlace(const std::string& path, std::uint64_t offset);

}  // namespace sylvara
