/*
 * Passes report and error text on to two target streams and draws the banner and rules in the
 * chosen character set. Text sent to out_ or err_ lands in a LineFlushBuffer, whose overflow and
 * xsputn hand it to forward for the target and, if set, the copy; a newline then triggers sync.
 * Once the target fails, failed_ stays true and the target is skipped, while the copy keeps
 * receiving text.
 */
#include "outputs/format/console.h"

#include <ostream>
#include <vector>

namespace sylvara {

namespace {

const Glyphs kCp437Glyphs = {"\xC4", "\xCD", "\xB3", "\xDA", "\xBF", "\xC0", "\xD9",
                             "\xC3", "\xB4", "\xC5", "\xEB", "\xE5", "\xFD"};
const Glyphs kUtf8Glyphs = {"─", "═", "│", "┌", "┐", "└", "┘", "├", "┤", "┼", "δ", "σ", "²"};
const Glyphs kAsciiGlyphs = {"-", "=", "|", "+", "+", "+", "+", "+", "+", "+", "d", "s", "2"};

constexpr int kBannerMargin = 15;
constexpr int kBannerField = 48;

// Takes a string, not a char, because a UTF-8 glyph is several bytes long.
std::string repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += piece;
  }
  return text;
}

// Without the clamp a negative count would become a huge unsigned size in the string constructor.
std::string blanks(int count) { return std::string(count > 0 ? count : 0, ' '); }

// A text in the 48-character field, one blank more on the right when its length is odd;
// a text of 48 or more characters gets no blanks and widens the line.
std::string centred(const std::string& text) {
  // Counts bytes, so text must take one byte a column to be centred. Length 25 gives half 13, left
  // 11 and right 12: 11 + 25 + 12 = 48.
  const int length = static_cast<int>(text.size());
  const int half = isEven(length) ? length / 2 : length / 2 + 1;
  const int left = kBannerField / 2 - half;
  const int right = isEven(length) ? kBannerField / 2 - half : kBannerField / 2 + 1 - half;
  return blanks(left) + text + blanks(right);
}

}  // namespace

const Glyphs& glyphsFor(Charset charset) {
  switch (charset) {
    case Charset::kUtf8:
      return kUtf8Glyphs;
    case Charset::kAscii:
      return kAsciiGlyphs;
    case Charset::kCp437:
      break;
  }
  return kCp437Glyphs;
}

bool isEven(int n) { return n >= 0 && n % 2 == 0; }

LineFlushBuffer::LineFlushBuffer(std::ostream& target) : target_(target) {}

void LineFlushBuffer::forward(const char* s, std::streamsize n) {
  if (!failed_) {
    target_.write(s, n);
    failed_ = !target_;
  }
  if (copy_ != nullptr) {
    copy_->write(s, n);
  }
}

// No put area is set, so single characters put into the stream arrive here. Returning ch even
// after a failed write keeps the stream good, so text still flows to the copy.
LineFlushBuffer::int_type LineFlushBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return traits_type::not_eof(ch);
  }
  const char c = traits_type::to_char_type(ch);
  forward(&c, 1);
  if (c == '\n') {
    sync();
  }
  return ch;
}

std::streamsize LineFlushBuffer::xsputn(const char* s, std::streamsize n) {
  std::streamsize start = 0;
  for (std::streamsize i = 0; i < n; ++i) {
    if (s[i] == '\n') {
      // The newline goes out with its line before the flush; text after the last newline is
      // forwarded unflushed.
      forward(s + start, i + 1 - start);
      sync();
      start = i + 1;
    }
  }
  if (start < n) {
    forward(s + start, n - start);
  }
  return n;
}

int LineFlushBuffer::sync() {
  if (!failed_) {
    target_.flush();
    failed_ = !target_;
  }
  if (copy_ != nullptr) {
    copy_->flush();
  }
  // Success is returned even when the target failed; failed() is where the failure shows.
  return 0;
}

// The class declares the buffers before the streams, so they outlive the streams pointing to them.
// Both targets must outlive the Console, as the buffers hold references.
Console::Console(std::ostream& out, std::ostream& err, Charset charset)
    : outBuffer_(out),
      errBuffer_(err),
      out_(&outBuffer_),
      err_(&errBuffer_),
      charset_(charset),
      glyphs_(&glyphsFor(charset)) {}

void Console::printBanner(const std::string& title, const std::string& version,
                          const std::string& date) {
  const Glyphs& g = glyphs();
  const std::string margin = blanks(kBannerMargin);
  const std::string empty = blanks(kBannerField);
  // The version line is not centred: its fixed text takes 35 columns, so version and date must
  // total 13 characters to fill the 48.
  const std::vector<std::string> fields = {
      empty,
      centred(title),
      "            version " + version + " (" + date + ")            ",
      empty,
      blanks(16) + repeat(g.horizontal, 16) + blanks(16),
      empty,
      centred("Phylogenetic meta-analysis"),
      centred("traditional vs. phylogenetically-independent"),
      centred("Run with --help for usage"),
      empty,
      centred("Inputs: a phylogeny in Newick format"),
      centred("and an effect-size table"),
      centred("(species, effect, variance, group)"),
      centred("A copy of the report is saved to a file"),
      empty,
  };
  out_ << margin << g.topLeft << repeat(g.horizontal, kBannerField) << g.topRight << '\n';
  for (const std::string& field : fields) {
    out_ << margin << g.vertical << field << g.vertical << '\n';
  }
  out_ << margin << g.bottomLeft << repeat(g.horizontal, kBannerField) << g.bottomRight << '\n';
  out_ << '\n' << '\n';
}

void Console::printRule(int count, bool boxRules) {
  out_ << repeat(boxRules ? glyphs().doubleLine : "-", count) << '\n' << '\n';
}

void Console::printIndentedRule(int indent, int count, bool boxRules) {
  printIndentedRuleSegment(indent, count, boxRules);
  out_ << '\n';
}

void Console::printIndentedRuleSegment(int indent, int count, bool boxRules) {
  out_ << blanks(indent) << repeat(boxRules ? glyphs().horizontal : "-", count);
}

void Console::printNotice(const std::string& error, const std::string& action) {
  err_ << "ERROR: " << error << " ACTION: " << action << '\n';
}

void Console::runTimeError(const std::string& message) {
  err_ << "Run-time error...\n" << message << "\n...now exiting to system...\n";
}

}  // namespace sylvara
