#include "phylogeny/nexus_reader.h"

#include <cctype>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "phylogeny/newick_reader.h"

namespace sylvara {
namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr std::size_t kBomLength = 3;
constexpr char kMagic[] = "#nexus";
constexpr std::size_t kMagicLength = 6;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Offset just past the leading byte-order mark and blanks.
std::size_t startOfText(const std::string& text) {
  std::size_t at = text.compare(0, kBomLength, kBom) == 0 ? kBomLength : 0;
  while (at < text.size() && isBlank(text[at])) {
    ++at;
  }
  return at;
}

struct Word {
  std::string text;
  std::size_t at;
};

// Splits the file into NEXUS statements (ended by ";") and words. Comments nest, as the NEXUS
// convention allows; a quoted word ('...', '' for a quote) is kept whole, quotes included, until
// it is read as a name.
class NexusParser {
 public:
  NexusParser(const std::string& text, const std::string& fileName)
      : text_(text), fileName_(fileName), pos_(startOfText(text) + kMagicLength) {}

  TreeFile parse() {
    bool inTrees = false;
    bool sawTreesBlock = false;
    std::size_t trees = 0;
    std::size_t treeBegin = 0;
    std::size_t treeEnd = 0;
    bool haveTranslate = false;
    TipTranslation translate;
    std::size_t begin = 0;
    std::size_t end = 0;
    while (nextStatement(&begin, &end)) {
      std::vector<Word> words = split(begin, end);
      if (words.empty()) {
        continue;
      }
      std::string command = lower(words[0].text);
      if (command == "begin") {
        inTrees = words.size() > 1 && lower(words[1].text) == "trees";
        sawTreesBlock = sawTreesBlock || inTrees;
        continue;
      }
      if (command == "end" || command == "endblock") {
        if (inTrees && trees > 0) {
          break;
        }
        inTrees = false;
        continue;
      }
      if (!inTrees) {
        continue;
      }
      if (command == "translate") {
        if (haveTranslate) {
          fail(words[0].at, "the TREES block has a second TRANSLATE statement");
        }
        haveTranslate = true;
        readTranslate(words, &translate);
      } else if (command == "tree" || command == "utree") {
        if (++trees == 1) {
          std::size_t equals = std::string::npos;
          for (const Word& w : words) {
            if (w.text == "=") {
              equals = w.at;
              break;
            }
          }
          if (equals == std::string::npos) {
            fail(words[0].at, "TREE statement has no \"=\" before its tree");
          }
          treeBegin = equals + 1;
          treeEnd = end + 1;  // the ";" ends the Newick text as well
        }
      }
    }
    if (trees == 0) {
      throw InputError(fileName_ + ": " +
                       (sawTreesBlock ? "the TREES block holds no TREE statement"
                                      : "the NEXUS file has no TREES block"));
    }

    // The tree text behind one blank per character of the text before it (line breaks kept),
    // so that the Newick reader's positions, counted in characters, are positions in this file.
    const bool bom = text_.compare(0, kBomLength, kBom) == 0;
    std::string masked = bom ? kBom : "";
    for (std::size_t i = masked.size(); i < treeBegin; ++i) {
      const auto byte = static_cast<unsigned char>(text_[i]);
      if ((byte & 0xC0) != 0x80) {  // a UTF-8 continuation byte belongs to the one before
        masked += text_[i] == '\n' ? '\n' : ' ';
      }
    }
    masked.append(text_, treeBegin, treeEnd - treeBegin);
    TreeFile tree = parseNewick(masked, fileName_, translate);
    TreeFile result;
    result.tree = std::move(tree.tree);
    if (trees > 1) {
      result.notices.emplace_back(
          fileName_ + ": the TREES block holds " + std::to_string(trees) + " trees",
          "Used the first tree");
    }
    result.notices.insert(result.notices.end(), tree.notices.begin(), tree.notices.end());
    return result;
  }

  // The table of the TRANSLATE statement [begin, end).
  TipTranslation translateTable(std::size_t begin, std::size_t end) {
    TipTranslation table;
    readTranslate(split(begin, end), &table);
    return table;
  }

 private:
  // The next statement as [begin, end), end being the offset of its ";". False at the end of
  // the text; a statement without ";" is a fault.
  bool nextStatement(std::size_t* begin, std::size_t* end) {
    skipBlanksAndComments();
    if (pos_ >= text_.size()) {
      return false;
    }
    *begin = pos_;
    while (pos_ < text_.size() && text_[pos_] != ';') {
      char c = text_[pos_];
      if (c == '[') {
        skipComment();
      } else if (c == '\'') {
        skipQuoted();
      } else {
        ++pos_;
      }
    }
    if (pos_ >= text_.size()) {
      fail(*begin, "statement " + quotedText(firstWord(*begin)) + " is not ended by \";\"");
    }
    *end = pos_++;
    return true;
  }

  void skipBlanksAndComments() {
    while (pos_ < text_.size()) {
      if (isBlank(text_[pos_])) {
        ++pos_;
      } else if (text_[pos_] == '[') {
        skipComment();
      } else {
        break;
      }
    }
  }

  void skipComment() {
    std::size_t opened = pos_;
    std::size_t depth = 0;
    do {
      if (pos_ >= text_.size()) {
        fail(opened, "comment \"[\" is never closed by \"]\"");
      }
      if (text_[pos_] == '[') {
        ++depth;
      } else if (text_[pos_] == ']') {
        --depth;
      }
      ++pos_;
    } while (depth > 0);
  }

  void skipQuoted() {
    std::size_t opened = pos_++;
    for (;;) {
      if (pos_ >= text_.size()) {
        fail(opened, "quote ' is never closed");
      }
      if (text_[pos_++] == '\'') {
        if (pos_ < text_.size() && text_[pos_] == '\'') {
          ++pos_;  // '' stands for one quote
        } else {
          return;
        }
      }
    }
  }

  std::string firstWord(std::size_t at) const {
    std::size_t end = at;
    while (end < text_.size() && end - at < 30 && !isBlank(text_[end]) && text_[end] != ';') {
      ++end;
    }
    return text_.substr(at, end - at);
  }

  // Words of a statement: runs of characters between blanks, with "=" and "," words of their
  // own, quoted words whole, comments dropped.
  std::vector<Word> split(std::size_t begin, std::size_t end) {
    std::vector<Word> words;
    std::size_t saved = pos_;
    pos_ = begin;
    bool open = false;
    while (pos_ < end) {
      char c = text_[pos_];
      if (isBlank(c)) {
        open = false;
        ++pos_;
      } else if (c == '[') {
        skipComment();
      } else if (c == '=' || c == ',') {
        words.push_back({std::string(1, c), pos_++});
        open = false;
      } else {
        if (!open) {
          words.push_back({"", pos_});
          open = true;
        }
        std::size_t from = pos_;
        if (c == '\'') {
          skipQuoted();
        } else {
          ++pos_;
        }
        words.back().text += text_.substr(from, pos_ - from);
      }
    }
    pos_ = saved;
    return words;
  }

  // TRANSLATE key name, key name, ... ; names read as the Newick reader reads them: a quoted
  // word loses its quotes and has its blanks turned into "_", blanks between plain words are
  // dropped and join them.
  void readTranslate(const std::vector<Word>& words, TipTranslation* table) {
    std::size_t i = 1;
    while (i < words.size()) {
      if (words[i].text == ",") {
        fail(words[i].at, "TRANSLATE entry is empty (expected a key and a name before \",\")");
      }
      const Word& key = words[i++];
      std::string name;
      for (; i < words.size() && words[i].text != ","; ++i) {
        name += unquoted(words[i].text);
      }
      if (name.empty()) {
        fail(key.at, "TRANSLATE entry " + quotedText(key.text) + " has no name");
      }
      if (!table->emplace(unquoted(key.text), name).second) {
        fail(key.at, "TRANSLATE lists the key " + quotedText(key.text) + " twice");
      }
      if (i < words.size()) {
        ++i;  // the ","
        if (i == words.size()) {
          fail(words[i - 1].at, "TRANSLATE ends with \",\" (expected another key and name)");
        }
      }
    }
  }

  // A word as a name: one quoted whole ('a b' is a_b, '' a quote), or the word as it stands.
  static std::string unquoted(const std::string& word) {
    if (word.size() < 2 || word.front() != '\'' || word.back() != '\'') {
      return word;
    }
    std::string name;
    for (std::size_t i = 1; i + 1 < word.size(); ++i) {
      if (word[i] == '\'') {
        if (word[i + 1] != '\'' || i + 2 >= word.size()) {
          return word;  // quotes around part of the word only
        }
        ++i;
      }
      name += isBlank(word[i]) ? '_' : word[i];
    }
    return name;
  }

  [[noreturn]] void fail(std::size_t at, const std::string& what) const {
    throw InputError(textPosition(text_, at, fileName_) + ": " + what);
  }

  const std::string& text_;
  const std::string& fileName_;
  std::size_t pos_;
};

}  // namespace

bool isNexusText(const std::string& text) {
  std::size_t at = startOfText(text);
  return text.size() - at >= kMagicLength && lower(text.substr(at, kMagicLength)) == kMagic;
}

TreeFile parseNexusText(const std::string& text, const std::string& fileName) {
  return NexusParser(text, fileName).parse();
}

TipTranslation readTranslateStatement(const std::string& statement, const std::string& fileName) {
  return NexusParser(statement, fileName).translateTable(0, statement.size());
}

TreeFile readTreeFile(const std::string& path) {
  std::string text = readTreeText(path);
  if (isNexusText(text)) {
    return parseNexusText(text, path);
  }
  return parseNewick(text, path);
}

}  // namespace sylvara
