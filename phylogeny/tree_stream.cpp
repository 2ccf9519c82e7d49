#include "phylogeny/tree_stream.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "phylogeny/newick_reader.h"

namespace sylvara {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr char kMagic[] = "#nexus";
constexpr std::size_t kMagicLength = 6;
// The source name the readers are given for one tree's text: a message that starts with it is
// about that text, and its place is turned into one in the file.
constexpr char kMarker[] = "\x01tree-text\x01";

bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isLeadByte(unsigned char c) { return (c & 0xC0) != 0x80; }

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// The first `count` words of a NEXUS statement, lower-cased: runs of characters between
// blanks, "=" and ",", with comments dropped and quoted parts kept, as the NEXUS reader splits.
std::vector<std::string> leadingWords(const std::string& text, std::size_t count) {
  std::vector<std::string> words;
  bool open = false;
  std::size_t depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size() && words.size() <= count; ++i) {
    const char c = text[i];
    if (quoted) {
      words.back() += c;
      quoted = c != '\'';
    } else if (depth > 0) {
      depth += c == '[' ? 1 : 0;
      depth -= c == ']' ? 1 : 0;
    } else if (c == '[') {
      depth = 1;
    } else if (isBlank(c)) {
      open = false;
    } else if (c == '=' || c == ',') {
      words.emplace_back(1, c);
      open = false;
    } else {
      if (!open) {
        words.emplace_back();
        open = true;
      }
      words.back() += c;
      quoted = c == '\'';
    }
  }
  if (words.size() > count) {
    words.resize(count);
  }
  for (std::string& w : words) {
    w = lower(w);
  }
  return words;
}

// Offset of the first "=" of a statement outside comments and quotes, or npos.
std::size_t firstEquals(const std::string& text) {
  std::size_t depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      quoted = c != '\'';
    } else if (depth > 0) {
      depth += c == '[' ? 1 : 0;
      depth -= c == ']' ? 1 : 0;
    } else if (c == '[') {
      depth = 1;
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '=') {
      return i;
    }
  }
  return std::string::npos;
}

// Byte offset in `text` of its character `character` (1-based, as textPosition counts).
std::size_t byteOfCharacter(const std::string& text, std::size_t character) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isLeadByte(static_cast<unsigned char>(text[i])) && ++seen == character) {
      return i;
    }
  }
  return text.size();
}

// Reads the decimal number at text[*at], advancing past it; false when there is none.
bool readCount(const std::string& text, std::size_t* at, std::size_t* value) {
  const std::size_t start = *at;
  *value = 0;
  while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at]))) {
    *value = *value * 10 + static_cast<std::size_t>(text[*at] - '0');
    ++*at;
  }
  return *at > start;
}

bool skipLiteral(const std::string& text, std::size_t* at, const char* literal) {
  const std::string piece(literal);
  if (text.compare(*at, piece.size(), piece) != 0) {
    return false;
  }
  *at += piece.size();
  return true;
}

// A message of the tree readers about `text` (named kMarker) as one about the file: the marker
// becomes "<path>, <what>", and a place in the text ("character N" or "line L, column C
// (character N)") the place in the file.
std::string relocate(const std::string& message, const std::string& text, std::uint64_t offset,
                     const std::string& path, const std::string& what) {
  const std::string marker = kMarker;
  const std::string source = path + ", " + what;
  if (message.compare(0, marker.size(), marker) != 0) {
    return message;
  }
  const std::size_t afterMarker = marker.size();
  std::size_t character = 0;
  std::size_t ignored = 0;
  std::size_t at = afterMarker;
  bool place = skipLiteral(message, &at, ", character ") && readCount(message, &at, &character);
  if (!place) {
    at = afterMarker;
    place = skipLiteral(message, &at, ", line ") && readCount(message, &at, &ignored) &&
            skipLiteral(message, &at, ", column ") && readCount(message, &at, &ignored) &&
            skipLiteral(message, &at, " (character ") && readCount(message, &at, &character) &&
            skipLiteral(message, &at, ")");
  }
  if (place && message.compare(at, 1, ":") == 0) {
    return source + ", " + filePlace(path, offset + byteOfCharacter(text, character)) +
           message.substr(at);
  }
  return source + message.substr(afterMarker);
}

}  // namespace

std::string filePlace(const std::string& path, std::uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  std::uint64_t character = 1;
  std::vector<char> buffer(kBufferSize);
  std::uint64_t done = 0;
  bool first = true;
  while (in && done < offset) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) {
      break;
    }
    std::size_t i = 0;
    if (first && got >= 3 && buffer[0] == '\xEF' && buffer[1] == '\xBB' && buffer[2] == '\xBF') {
      i = 3;  // a byte-order mark is no character of the text
    }
    first = false;
    for (; i < got && done + i < offset; ++i) {
      const auto c = static_cast<unsigned char>(buffer[i]);
      if (!isLeadByte(c)) {
        continue;
      }
      ++character;
      ++column;
      if (c == '\n') {
        ++line;
        column = 1;
      }
    }
    done += got;
  }
  if (done < offset) {
    return "byte " + std::to_string(offset + 1);
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (character " +
         std::to_string(character) + ")";
}

TreeStream::TreeStream(const std::string& path) : path_(path), buffer_(kBufferSize) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw InputError("Could not open: " + path);
  }
  in_.open(path, std::ios::binary);
  if (!in_) {
    throw InputError("Could not open: " + path);
  }
  skipOpening();
}

bool TreeStream::fill() {
  bufferStart_ += end_;
  pos_ = 0;
  end_ = 0;
  if (!in_) {
    return false;
  }
  in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  end_ = static_cast<std::size_t>(in_.gcount());
  if (in_.bad()) {
    throw InputError("Could not open: " + path_);
  }
  return end_ > 0;
}

int TreeStream::get() {
  if (pos_ == end_ && !fill()) {
    return EOF;
  }
  return static_cast<unsigned char>(buffer_[pos_++]);
}

int TreeStream::peek() {
  if (pos_ == end_ && !fill()) {
    return EOF;
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

// A byte-order mark is skipped; "#NEXUS" (any case, after blanks) makes the file a NEXUS file
// and is consumed, while a Newick file keeps its leading blanks for the positions of the first
// tree's text.
void TreeStream::skipOpening() {
  fill();
  if (end_ >= 3 && buffer_[0] == '\xEF' && buffer_[1] == '\xBB' && buffer_[2] == '\xBF') {
    pos_ = 3;
  }
  std::size_t at = pos_;
  while (at < end_ && isBlank(static_cast<unsigned char>(buffer_[at]))) {
    ++at;
  }
  if (end_ - at >= kMagicLength && lower(std::string(&buffer_[at], kMagicLength)) == kMagic) {
    nexus_ = true;
    pos_ = at + kMagicLength;
  }
}

void TreeStream::fail(std::uint64_t at, const std::string& what) const {
  throw InputError(path_ + ", " + filePlace(path_, at) + ": " + what);
}

bool TreeStream::next(TreeText* tree) {
  const bool found = nexus_ ? nextNexus(tree) : nextNewick(tree);
  if (found) {
    tree->position = ++count_;
  }
  return found;
}

// The comment whose "[" (at `opened`) was just read, up to its matching "]", appended.
void TreeStream::readComment(std::string* into, std::uint64_t opened) {
  std::size_t depth = 1;
  while (depth > 0) {
    const int c = get();
    if (c == EOF) {
      fail(opened, "comment \"[\" is never closed by \"]\"");
    }
    into->push_back(static_cast<char>(c));
    depth += c == '[' ? 1 : 0;
    depth -= c == ']' ? 1 : 0;
  }
}

// The quoted text whose opening "'" (at `opened`) was just read, up to its closing one.
void TreeStream::readQuoted(std::string* into, std::uint64_t opened) {
  for (;;) {
    const int c = get();
    if (c == EOF) {
      fail(opened, "quote ' is never closed");
    }
    into->push_back(static_cast<char>(c));
    if (c == '\'') {
      if (peek() != '\'') {
        return;
      }
      into->push_back(static_cast<char>(get()));  // '' stands for one quote
    }
  }
}

bool TreeStream::nextNewick(TreeText* tree) {
  tree->text.clear();
  tree->offset = offset();
  tree->translate.reset();
  bool significant = false;
  bool labelStart = true;
  for (;;) {
    const std::uint64_t at = offset();
    const int c = get();
    if (c == EOF) {
      return significant;
    }
    tree->text.push_back(static_cast<char>(c));
    if (isBlank(c)) {
      continue;
    }
    if (c == '[') {
      readComment(&tree->text, at);
      continue;
    }
    significant = true;
    if (c == ';') {
      return true;
    }
    if (c == '\'' && labelStart) {
      readQuoted(&tree->text, at);
      labelStart = false;
      continue;
    }
    labelStart = c == '(' || c == ',' || c == ')';
  }
}

bool TreeStream::readStatement(Statement* statement) {
  for (;;) {
    const int c = peek();
    if (c == EOF) {
      return false;
    }
    if (isBlank(c)) {
      get();
    } else if (c == '[') {
      const std::uint64_t at = offset();
      get();
      std::string dropped;
      readComment(&dropped, at);
    } else {
      break;
    }
  }
  statement->offset = offset();
  statement->text.clear();
  for (;;) {
    const std::uint64_t at = offset();
    const int c = get();
    if (c == EOF) {
      std::size_t end = 0;
      while (end < statement->text.size() && end < 30 && !isBlank(statement->text[end])) {
        ++end;
      }
      fail(statement->offset,
           "statement " + quotedText(statement->text.substr(0, end)) + " is not ended by \";\"");
    }
    if (c == ';') {
      return true;
    }
    statement->text.push_back(static_cast<char>(c));
    if (c == '[') {
      readComment(&statement->text, at);
    } else if (c == '\'') {
      readQuoted(&statement->text, at);
    }
  }
}

bool TreeStream::nextNexus(TreeText* tree) {
  Statement s;
  while (readStatement(&s)) {
    const std::vector<std::string> words = leadingWords(s.text, 2);
    if (words.empty()) {
      continue;
    }
    const std::string& command = words[0];
    if (command == "begin") {
      inTrees_ = words.size() > 1 && words[1] == "trees";
      sawTreesBlock_ = sawTreesBlock_ || inTrees_;
      blockHasTranslate_ = false;
      blockTrees_ = 0;
      translate_.reset();
      continue;
    }
    if (command == "end" || command == "endblock") {
      inTrees_ = false;
      continue;
    }
    if (!inTrees_) {
      continue;
    }
    if (command == "translate") {
      if (blockHasTranslate_) {
        fail(s.offset, "the TREES block has a second TRANSLATE statement");
      }
      if (blockTrees_ > 0) {
        fail(s.offset,
             "TRANSLATE comes after a TREE statement of its block (it must precede them)");
      }
      blockHasTranslate_ = true;
      try {
        translate_ =
            std::make_shared<const TipTranslation>(readTranslateStatement(s.text, kMarker));
      } catch (const InputError& e) {
        throw InputError(relocate(e.what(), s.text, s.offset, path_, "TRANSLATE"), e.action());
      }
    } else if (command == "tree" || command == "utree") {
      const std::size_t equals = firstEquals(s.text);
      if (equals == std::string::npos) {
        fail(s.offset, "TREE statement has no \"=\" before its tree");
      }
      tree->text.assign(s.text, equals + 1, std::string::npos);
      tree->text.push_back(';');  // the statement's ";" ends the Newick text as well
      tree->offset = s.offset + equals + 1;
      tree->translate = translate_;
      ++blockTrees_;
      return true;
    }
  }
  if (count_ == 0) {
    throw InputError(path_ + ": " +
                     (sawTreesBlock_ ? "the TREES block holds no TREE statement"
                                     : "the NEXUS file has no TREES block"));
  }
  return false;
}

TreeFile parseTreeText(const TreeText& tree, const std::string& path) {
  const std::string what = "tree " + std::to_string(tree.position);
  try {
    TreeFile parsed = tree.translate ? parseNewick(tree.text, kMarker, *tree.translate)
                                     : parseNewick(tree.text, kMarker);
    for (auto& notice : parsed.notices) {
      notice.first = relocate(notice.first, tree.text, tree.offset, path, what);
    }
    return parsed;
  } catch (const InputError& e) {
    throw InputError(relocate(e.what(), tree.text, tree.offset, path, what), e.action());
  } catch (const TreeFormatError&) {
    std::size_t opening = 0;
    std::size_t closing = 0;
    for (char c : tree.text) {
      opening += c == '(' ? 1 : 0;
      closing += c == ')' ? 1 : 0;
    }
    std::size_t start = 0;
    while (start < tree.text.size() && isBlank(static_cast<unsigned char>(tree.text[start]))) {
      ++start;
    }
    throw InputError(path + ", " + what + ", " + filePlace(path, tree.offset + start) +
                     ": the tree's parentheses do not pair up (its text holds " +
                     std::to_string(opening) + " \"(\" and " + std::to_string(closing) + " \")\")");
  }
}

}  // namespace sylvara
