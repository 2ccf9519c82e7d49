#include "phylogeny/newick_reader.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "tree_class/tree_traversal.h"

namespace sylvara {
namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr std::size_t kBomLength = 3;
constexpr std::size_t kListedNames = 10;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDelimiter(char c) { return c == '(' || c == ')' || c == ',' || c == ':' || c == ';'; }

// "character N", or "line L, column C (character N)" when the text has several lines;
// characters are counted as UTF-8 code points, after a byte-order mark.
std::string positionText(const std::string& text, std::size_t offset) {
  const std::size_t base = text.compare(0, kBomLength, kBom) == 0 ? kBomLength : 0;
  std::size_t character = 1;
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = base; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) {
      continue;  // a UTF-8 continuation byte
    }
    ++character;
    ++column;
    if (c == '\n') {
      ++line;
      column = 1;
    }
  }
  std::size_t lastSignificant = text.find_last_not_of(" \t\n\r\v\f");
  std::size_t firstBreak = text.find('\n', base);
  bool severalLines = firstBreak != std::string::npos && lastSignificant != std::string::npos &&
                      firstBreak < lastSignificant;
  if (!severalLines) {
    return "character " + std::to_string(character);
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (character " +
         std::to_string(character) + ")";
}

// The tip, or the clade by its tips, whose branch is the one above `node`: tip "a", the clade
// of "a" and "b", the clade of 12 tips from "a" to "l".
std::string branchOwner(const PhyloTree& tree, PhyloTree::const_pre_order_iterator node) {
  if (!node->isInternal) {
    return "tip " + quotedText(node->name);
  }
  std::vector<const std::string*> tips;
  std::size_t count = 0;
  for (const auto& it : preorder(tree, node)) {
    if (!it.node().isInternal) {
      if (++count <= 3) {
        tips.push_back(&it.node().name);
      } else {
        tips.resize(3);
        tips[2] = &it.node().name;  // the last one so far
      }
    }
  }
  if (count == 0) {
    return "an internal node without tips";
  }
  if (count == 1) {
    return "the internal node above tip " + quotedText(*tips[0]) + " alone";
  }
  if (count == 2) {
    return "the clade of " + quotedText(*tips[0]) + " and " + quotedText(*tips[1]);
  }
  if (count == 3) {
    return "the clade of " + quotedText(*tips[0]) + ", " + quotedText(*tips[1]) + " and " +
           quotedText(*tips[2]);
  }
  return "the clade of " + std::to_string(count) + " tips from " + quotedText(*tips[0]) + " to " +
         quotedText(*tips[2]);
}

// Parses one tree without recursion: the open internal nodes are an explicit stack, so the
// nesting depth of the text is bounded by memory only. The cursor runs over the original text
// (blanks and comments are skipped as they come), so every offset in a message is one of the
// file itself.
class NewickParser {
  struct Length {
    double value;
    std::size_t at;       // where it is written
    std::string written;  // as written
  };
  struct Branch {
    PhyloTree::const_pre_order_iterator node;
    std::size_t at;
    std::string written;
  };

 public:
  NewickParser(const std::string& text, const std::string& fileName,
               const TipTranslation& translate)
      : text_(text), fileName_(fileName), translate_(translate) {
    if (text_.compare(0, kBomLength, kBom) == 0) {
      base_ = kBomLength;  // an editor's byte-order mark is no part of the tree
    }
    pos_ = base_;
  }

  TreeFile parse() {
    checkBalance();
    PhyloTree tree;
    std::vector<PhyloTree::pre_order_iterator> open;
    std::vector<std::size_t> openedAt;
    std::int32_t counter = 0;

    std::size_t at = skip();
    if (at == text_.size() || text_[at] != '(') {
      fail(at, "expected \"(\" to start the tree, found " + describe(at));
    }
    TreeNode internal;
    internal.isInternal = true;
    internal.name = "node";
    TreeNode tip;
    tip.isInternal = false;

    enum class Expect { kChild, kSeparator };
    Expect expect = Expect::kChild;
    bool justOpened = false;
    // The first "(" is handled by the loop like every other.
    do {
      at = skip();
      const bool atEnd = at == text_.size();
      const char c = atEnd ? '\0' : text_[at];
      if (expect == Expect::kChild) {
        if (!atEnd && c == '(') {
          pos_ = at + 1;
          internal.nodeId = counter++;
          open.push_back(open.empty() ? tree.insert_before(tree.begin(), internal)
                                      : tree.add_child(open.back(), internal));
          openedAt.push_back(at);
          justOpened = true;
          continue;
        }
        if (!atEnd && c == ')' && justOpened) {
          fail(openedAt.back(),
               "empty pair of parentheses \"()\" (an internal node needs at least one child)");
        }
        if (atEnd || isDelimiter(c)) {
          if (!atEnd && c == ':') {
            fail(at, "a tip has no name (expected a name before \":\")");
          }
          fail(at, std::string("expected a tip or \"(\"") + (justOpened ? "" : " after \",\"") +
                       ", found " + describe(at));
        }
        tip.name = readLabel();
        if (tip.name.empty()) {
          fail(at, "a tip has an empty quoted name ''");
        }
        at = skip();
        if (at == text_.size() || text_[at] != ':') {
          fail(at, "tip " + quotedText(tip.name) +
                       " has no branch length (expected \":\" and a number, found " + describe(at) +
                       ")");
        }
        pos_ = at + 1;
        const Length length = readLength(&tip.name);
        tip.branchLength = length.value;
        tip.nodeId = counter++;
        if (!translate_.empty()) {
          auto found = translate_.find(tip.name);
          if (found != translate_.end()) {
            tip.name = found->second;
          }
        }
        auto added = tree.add_child(open.back(), tip);
        if (length.value < 0.0) {
          negative_.push_back({added, length.at, length.written});
        }
        expect = Expect::kSeparator;
        justOpened = false;
      } else {
        if (!atEnd && c == ',') {
          pos_ = at + 1;
          expect = Expect::kChild;
          continue;
        }
        if (!atEnd && c == ')') {
          pos_ = at + 1;
          PhyloTree::pre_order_iterator closed = open.back();
          open.pop_back();
          openedAt.pop_back();
          readLabel();  // a clade name or support value: not part of this model
          at = skip();
          internalBranches_ += open.empty() ? 0 : 1;
          if (at < text_.size() && text_[at] == ':') {
            pos_ = at + 1;
            const Length length = readLength(nullptr, open.empty());
            if (!open.empty()) {
              closed->branchLength = length.value;
              if (length.value < 0.0) {
                negative_.push_back({closed, length.at, length.written});
              }
            }
          } else if (!open.empty()) {
            ++unmeasured_;
          }
          continue;
        }
        fail(at, "expected \",\" or \")\", found " + describe(at));
      }
    } while (!open.empty());

    std::size_t trees = 1;
    at = skip();
    if (at < text_.size() && text_[at] == ';') {
      pos_ = at + 1;
      trees += furtherTrees();
    } else if (at < text_.size()) {
      fail(at, "expected \";\" after the tree's last \")\", found " + describe(at));
    }
    rejectNegativeLengths(tree);
    rejectDuplicateTipNames(tree, fileName_);
    TreeFile result;
    result.tree = std::move(tree);
    if (trees > 1) {
      result.notices.emplace_back(
          fileName_ + ": the file holds " + std::to_string(trees) + " trees",
          "Used the first tree");
    }
    if (unmeasured_ > 0) {
      result.notices.emplace_back(
          fileName_ + ": " + std::to_string(unmeasured_) + " of the " +
              std::to_string(internalBranches_) + " internal branches " +
              (unmeasured_ == 1 ? "has" : "have") + " no length",
          "Read them as length 0 (the tips below share no history along them)");
    }
    return result;
  }

 private:
  // How many trees follow the first one's ";". Each is checked for the shape of a tree only, so
  // that a file of thousands is counted without building them: "(" to begin it, parentheses
  // that close before its ";" or the end of the text, and nothing after its last ")" but a
  // label and a length. Any other text is a fault, with its place.
  std::size_t furtherTrees() {
    std::size_t trees = 0;
    for (std::size_t at = skip(); at < text_.size(); at = skip()) {
      const std::string ended = "tree " + std::to_string(trees + 1);
      if (text_[at] != '(') {
        fail(at, "unexpected text after the \";\" that ends " + ended + ", found " + describe(at) +
                     " (a tree begins with \"(\")");
      }
      pos_ = treeEnd(at, trees + 2);
      ++trees;
    }
    return trees;
  }

  // Offset just past the ";" that ends tree `number`, which begins with the "(" at `begin`, or
  // the end of the text; quotes and comments are read as checkBalance reads them.
  std::size_t treeEnd(std::size_t begin, std::size_t number) const {
    const std::string tree = "tree " + std::to_string(number);
    std::size_t depth = 0;
    char previous = '\0';
    std::size_t i = begin;
    for (; i < text_.size() && text_[i] != ';'; ++i) {
      const char c = text_[i];
      if (c == '[') {
        i = commentEnd(i) - 1;
        continue;
      }
      if (c == ']') {
        fail(i, "\"]\" without an opening \"[\"");
      }
      if (c == '\'' && (previous == '(' || previous == ',' || previous == ')')) {
        i = quoteEnd(i) - 1;
      } else if (depth == 0 && i > begin && (c == '(' || c == ',')) {
        fail(i, "expected \";\" after the last \")\" of " + tree + ", found " + describe(i));
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && depth-- == 0) {
        fail(i, "\")\" without an opening \"(\" in " + tree);
      }
      if (!isBlank(c)) {
        previous = c;
      }
    }
    if (depth > 0) {
      fail(begin, tree + " has " + std::to_string(depth) + " \"(\" never closed by \")\"");
    }
    return i < text_.size() ? i + 1 : i;
  }

  // Offset just past the "]" that closes the comment opened at `open`, or npos. Comments nest,
  // as in NEXUS files, whose tree statements this reader parses too.
  std::size_t commentEnd(std::size_t open) const {
    std::size_t depth = 0;
    for (std::size_t i = open; i < text_.size(); ++i) {
      if (text_[i] == '[') {
        ++depth;
      } else if (text_[i] == ']' && --depth == 0) {
        return i + 1;
      }
    }
    return std::string::npos;
  }

  // Parentheses are counted outside comments and quoted names; a comment or quote left open is
  // reported first, as it hides whatever follows it. A quote opens a quoted name where a name
  // or label starts, after "(", "," or ")", as the parser reads it; elsewhere (O'Brien) it is
  // part of a plain name.
  // Parentheses that balance in the first tree, up to its ";", leave the faults of the trees
  // after it to furtherTrees, which names their places.
  void checkBalance() const {
    std::size_t opening = 0;
    std::size_t closing = 0;
    bool firstBalanced = false;
    bool firstEnded = false;
    char previous = '\0';  // the last character outside blanks and comments
    for (std::size_t i = base_; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '[') {
        std::size_t end = commentEnd(i);
        if (end == std::string::npos) {
          fail(i, "comment \"[\" is never closed by \"]\"");
        }
        i = end - 1;
        continue;
      }
      if (c == '\'' && (previous == '(' || previous == ',' || previous == ')')) {
        i = quoteEnd(i) - 1;
      } else if (c == '(') {
        ++opening;
      } else if (c == ')') {
        ++closing;
      } else if (c == ';' && !firstEnded) {
        firstEnded = true;
        firstBalanced = opening > 0 && opening == closing;
      }
      if (!isBlank(c)) {
        previous = c;
      }
    }
    if (opening == 0 || (opening != closing && !firstBalanced)) {
      throw TreeFormatError(kUnbalancedParentheses);
    }
  }

  // Offset of the next character that is neither a blank nor inside a comment.
  std::size_t skip() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (isBlank(c)) {
        ++pos_;
      } else if (c == '[') {
        pos_ = commentEnd(pos_);  // checkBalance saw every comment closed
      } else if (c == ']') {
        fail(pos_, "\"]\" without an opening \"[\"");
      } else {
        break;
      }
    }
    return pos_;
  }

  // The characters up to the next delimiter, blanks and comments dropped (so "Homo sapiens"
  // reads as "Homosapiens"); *start, when given, receives the offset where the word begins.
  std::string readWord(std::size_t* start = nullptr) {
    std::string word;
    const std::size_t first = skip();
    if (start != nullptr) {
      *start = first;
    }
    for (std::size_t at = first; at < text_.size() && !isDelimiter(text_[at]); at = skip()) {
      word += text_[at];
      pos_ = at + 1;
    }
    return word;
  }

  // Offset just past the quote that closes the quoted name opened at `open`.
  std::size_t quoteEnd(std::size_t open) const {
    for (std::size_t i = open + 1; i < text_.size(); ++i) {
      if (text_[i] == '\'') {
        if (i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;  // '' stands for one quote
        } else {
          return i + 1;
        }
      }
    }
    fail(open, "quote ' is never closed");
  }

  // A name or label: quoted, everything between the quotes with '' as one quote and blanks as
  // "_", or plain, as readWord reads it. Only blanks and comments may follow a quoted name.
  std::string readLabel() {
    const std::size_t first = skip();
    if (first >= text_.size() || text_[first] != '\'') {
      return readWord();
    }
    const std::size_t end = quoteEnd(first);
    std::string name;
    for (std::size_t i = first + 1; i + 1 < end; ++i) {
      name += isBlank(text_[i]) ? '_' : text_[i];
      i += text_[i] == '\'' ? 1 : 0;
    }
    pos_ = end;
    const std::size_t after = skip();
    if (after < text_.size() && !isDelimiter(text_[after])) {
      fail(after, "text after the quoted name " + quotedText(name) + ", found " + describe(after) +
                      " (a quote inside a quoted name is written '')");
    }
    return name;
  }

  // The whole text after ":" converted by strtod, which keeps exponent forms exact (2e-7 stays
  // 2e-7); anything it does not consume entirely is not a length. The length belongs to the tip
  // named *tip, or to an internal node (the root when atRoot); messages name it.
  Length readLength(const std::string* tip, bool atRoot = false) {
    std::size_t start = 0;
    std::string word = readWord(&start);
    auto owner = [tip, atRoot] {
      return tip != nullptr ? "tip " + quotedText(*tip)
                            : std::string(atRoot ? "the root" : "an internal node");
    };
    if (word.empty()) {
      fail(start, owner() + " has no branch length after \":\" (expected a number, found " +
                      describe(start) + ")");
    }
    char* end = nullptr;
    double value = std::strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size()) {
      fail(start, owner() + ": branch length " + quotedText(word) + " is not a number");
    }
    if (!std::isfinite(value)) {
      fail(start, owner() + ": branch length " + quotedText(word) + " is not a finite number");
    }
    return {value == 0.0 ? 0.0 : value, start, std::move(word)};  // -0 is 0
  }

  // One message for every negative length: the first one's place, then the others'.
  void rejectNegativeLengths(const PhyloTree& tree) const {
    if (negative_.empty()) {
      return;
    }
    auto length = [](const Branch& b) { return escapedText(b.written); };
    std::string message = where(negative_.front().at) + ": " +
                          branchOwner(tree, negative_.front().node) +
                          " has a negative branch length, " + length(negative_.front());
    const std::size_t more = negative_.size() - 1;
    if (more > 0) {
      message += "; so do " + std::to_string(more) + " more:";
      for (std::size_t i = 1; i < negative_.size() && i <= kListedNames; ++i) {
        message += (i == 1 ? " " : "; ") + branchOwner(tree, negative_[i].node) + " at " +
                   positionText(text_, negative_[i].at) + ", " + length(negative_[i]);
      }
      if (more > kListedNames) {
        message += " and " + std::to_string(more - kListedNames) + " more";
      }
    }
    throw InputError(message +
                     ". Branch lengths must be 0 or more; trees from distance methods (such as "
                     "neighbour joining) often have negative ones, which are usually set to 0");
  }

  // "the end of the text", or the text found at the offset, quoted.
  std::string describe(std::size_t at) const {
    if (at >= text_.size()) {
      return "the end of the text";
    }
    if (isDelimiter(text_[at]) || text_[at] == '[' || text_[at] == ']') {
      return quotedText(std::string(1, text_[at]));
    }
    constexpr std::size_t kShown = 30;
    std::size_t end = at;
    while (end < text_.size() && end - at < kShown && !isDelimiter(text_[end]) &&
           !isBlank(text_[end]) && text_[end] != '[') {
      ++end;
    }
    std::string shown = text_.substr(at, end - at);
    if (end - at == kShown) {
      shown += "...";
    }
    return quotedText(shown);
  }

  std::string where(std::size_t at) const { return textPosition(text_, at, fileName_); }

  [[noreturn]] void fail(std::size_t at, const std::string& what) const {
    throw InputError(where(at) + ": " + what);
  }

  const std::string& text_;
  const std::string& fileName_;
  const TipTranslation& translate_;
  std::size_t base_ = 0;
  std::size_t pos_ = 0;
  std::vector<Branch> negative_;      // in text order
  std::size_t internalBranches_ = 0;  // internal nodes below the root
  std::size_t unmeasured_ = 0;        // of them, those written without a length
};

}  // namespace

std::string textPosition(const std::string& text, std::size_t offset, const std::string& fileName) {
  return fileName + ", " + positionText(text, offset);
}

TreeFile parseNewick(const std::string& text, const std::string& fileName,
                     const TipTranslation& translate) {
  return NewickParser(text, fileName, translate).parse();
}

PhyloTree parseNewickText(const std::string& text, const std::string& fileName) {
  return parseNewick(text, fileName).tree;
}

std::string readTreeText(const std::string& path) {
  const std::string cannotOpen = "Could not open: " + path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw InputError(cannotOpen);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw InputError(cannotOpen);
  }
  std::string text;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    throw InputError(cannotOpen);
  }
  return text;
}

PhyloTree readNewick(const std::string& path) { return parseNewickText(readTreeText(path), path); }

void rejectDuplicateTipNames(const PhyloTree& tree, const std::string& fileName) {
  std::unordered_map<std::string, std::size_t> counts;
  counts.reserve(tree.size() / 2 + 1);  // a tree has more tips than internal nodes, nearly always
  std::vector<const std::string*> order;
  for (const TreeNode& node : tree) {
    if (!node.isInternal) {
      auto inserted = counts.emplace(node.name, 0);
      if (++inserted.first->second == 2) {
        order.push_back(&inserted.first->first);
      }
    }
  }
  if (order.empty()) {
    return;
  }
  std::string list;
  for (std::size_t i = 0; i < order.size() && i < kListedNames; ++i) {
    list += (i == 0 ? "" : ", ") + quotedText(*order[i]) + " (" +
            std::to_string(counts[*order[i]]) + " tips)";
  }
  if (order.size() > kListedNames) {
    list += " and " + std::to_string(order.size() - kListedNames) + " more";
  }
  throw InputError(fileName +
                   ": tip names must be unique, but these occur more than once: " + list);
}

}  // namespace sylvara
