#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace sylvara {

/// How line-drawing and Greek characters are written. Every form takes one column a glyph, so
/// the report's layout is the same in all three.
enum class Charset {
  kCp437,  // single code page 437 bytes: the report in files and pipes
  kUtf8,   // their Unicode equivalents, for UTF-8 terminals
  kAscii,  // plain letters and "-", "=", "|", "+", for terminals of other locales
};

/// The line-drawing and Greek characters of the report in one character set.
struct Glyphs {
  std::string horizontal;   // ─
  std::string doubleLine;   // ═
  std::string vertical;     // │
  std::string topLeft;      // ┌
  std::string topRight;     // ┐
  std::string bottomLeft;   // └
  std::string bottomRight;  // ┘
  std::string teeRight;     // ├
  std::string teeLeft;      // ┤
  std::string cross;        // ┼
  std::string delta;        // δ ("d" in ASCII)
  std::string sigma;        // σ ("s")
  std::string squared;      // ² ("2")
};

/// The glyph table of a character set.
const Glyphs& glyphsFor(Charset charset);

/// Forwards everything to a target stream, flushing it at every newline, and optionally copies
/// the text to a second stream (the saved report). Remembers whether any write to the target
/// failed.
class LineFlushBuffer : public std::streambuf {
 public:
  explicit LineFlushBuffer(std::ostream& target);
  void setCopy(std::ostream* copy) { copy_ = copy; }
  bool failed() const { return failed_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void forward(const char* s, std::streamsize n);
  std::ostream& target_;
  std::ostream* copy_ = nullptr;
  bool failed_ = false;
};

/// The report stream and the error stream of one run, with the report's shared pieces:
/// banner, rules and the two error-message forms. Every line end flushes.
class Console {
 public:
  Console(std::ostream& out, std::ostream& err, Charset charset);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }
  const Glyphs& glyphs() const { return *glyphs_; }
  Charset charset() const { return charset_; }

  /// Also copy everything written to out() into `copy` (nullptr stops copying).
  void copyTo(std::ostream* copy) { outBuffer_.setCopy(copy); }
  /// True when a write to standard output failed (closed stream, full disk).
  bool outputFailed() const { return outBuffer_.failed(); }

  /// The 17-line boxed banner, then two empty lines.
  void printBanner(const std::string& title, const std::string& version, const std::string& date);
  /// `count` double-line characters (or "-" when !boxRules), a line end, an empty line.
  void printRule(int count, bool boxRules);
  /// `indent` blanks, `count` single-line characters (or "-"), a line end.
  void printIndentedRule(int indent, int count, bool boxRules);
  /// As printIndentedRule, without the line end.
  void printIndentedRuleSegment(int indent, int count, bool boxRules);
  /// "ERROR: <error> ACTION: <action>" and a line end on standard error.
  void printNotice(const std::string& error, const std::string& action);
  /// "Run-time error...", the message, "...now exiting to system..." on standard error.
  void runTimeError(const std::string& message);

 private:
  LineFlushBuffer outBuffer_;
  LineFlushBuffer errBuffer_;
  std::ostream out_;
  std::ostream err_;
  Charset charset_;
  const Glyphs* glyphs_;
};

/// Whether a length is even, for the banner's title centring; false for negative numbers.
bool isEven(int n);

}  // namespace sylvara
