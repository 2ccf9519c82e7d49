/*
 * Pins the console's text layout byte for byte by letting it write into string streams and
 * comparing the buffers. Captured ties an output and an error stream to a CP437 console; tests of
 * other character sets, of the copy or of a failed stream build their own. A buffer keeps growing
 * during a test, so an expected string must hold what earlier calls wrote too.
 */
#include "outputs/format/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace sylvara {
namespace {

// Splits at newlines and drops them. A final newline starts no extra entry, while an empty line
// before it does count: "a\n\n" gives "a" and "".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    result.push_back(line);
  }
  return result;
}

// Members are initialised in the order of declaration, so both streams must stay above the console
// that is built on them.
struct Captured {
  std::ostringstream out;
  std::ostringstream err;
  Console console{out, err, Charset::kCp437};
};

TEST(Console, RulesAreExactBytes) {
  Captured c;
  c.console.printRule(80, true);
  EXPECT_EQ(c.out.str(), std::string(80, '\xCD') + "\n\n");

  Captured dashes;
  dashes.console.printIndentedRule(2, 42, false);
  EXPECT_EQ(dashes.out.str(), "  " + std::string(42, '-') + "\n");

  Captured segment;
  // A segment ends without a newline, so the rule after it continues on the same line and its
  // indent of 2 becomes the gap between two columns.
  segment.console.printIndentedRuleSegment(35, 18, true);
  segment.console.printIndentedRule(2, 17, true);
  EXPECT_EQ(segment.out.str(),
            std::string(35, ' ') + std::string(18, '\xC4') + "  " + std::string(17, '\xC4') + "\n");
}

TEST(Console, NoticeGoesToStandardErrorOnly) {
  Captured c;
  c.console.printNotice("x", "y");
  EXPECT_EQ(c.err.str(), "ERROR: x ACTION: y\n");
  EXPECT_EQ(c.out.str(), "");
  c.console.runTimeError("m");
  EXPECT_EQ(c.err.str(), "ERROR: x ACTION: y\nRun-time error...\nm\n...now exiting to system...\n");
}

TEST(Console, BannerHasSeventeenFramedLines) {
  Captured c;
  c.console.printBanner("Sylvara", "1.3", "2011/05/12");
  const std::vector<std::string> all = lines(c.out.str());
  ASSERT_EQ(all.size(), 19u);  // 17 banner lines and two empty ones
  EXPECT_EQ(all[0], std::string(15, ' ') + "\xDA" + std::string(48, '\xC4') + "\xBF");
  EXPECT_EQ(all[16], std::string(15, ' ') + "\xC0" + std::string(48, '\xC4') + "\xD9");
  EXPECT_EQ(all[17], "");
  EXPECT_EQ(all[18], "");
  // The frame is 15 blanks, a border, 48 columns and a border: 15 + 1 + 48 + 1 = 65 bytes.
  for (int i = 1; i <= 15; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].size(), 65u);
    EXPECT_EQ(all[i].substr(0, 16), std::string(15, ' ') + "\xB3");
    EXPECT_EQ(all[i].back(), '\xB3');
  }
  // Centring 7 characters in 48 columns leaves 41 blanks; the odd one goes to the right, hence 20
  // and 21.
  EXPECT_EQ(all[2], std::string(15, ' ') + "\xB3" + std::string(20, ' ') + "Sylvara" +
                        std::string(21, ' ') + "\xB3");
  EXPECT_EQ(all[3], std::string(15, ' ') + "\xB3" +
                        "            version 1.3 (2011/05/12)            " + "\xB3");
  EXPECT_EQ(all[5], std::string(15, ' ') + "\xB3" + std::string(16, ' ') + std::string(16, '\xC4') +
                        std::string(16, ' ') + "\xB3");
}

TEST(Console, LongTitleWidensItsLineWithoutBlanks) {
  Captured c;
  // Two more than the 48 columns inside the frame, so no padding is left and the right border
  // moves out.
  const std::string title(50, 'T');
  c.console.printBanner(title, "1.3", "2011/05/12");
  EXPECT_EQ(lines(c.out.str())[2], std::string(15, ' ') + "\xB3" + title + "\xB3");
}

TEST(Console, Utf8GlyphsReplaceCodePageBytes) {
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kUtf8);
  console.printIndentedRule(1, 3, true);
  console.printRule(2, true);
  EXPECT_EQ(out.str(), " ───\n══\n\n");
}

TEST(Console, AsciiGlyphsAreOneByteEach) {
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kAscii);
  console.printBanner("Sylvara", "1.3", "2011/05/12");
  console.printRule(3, true);
  const std::vector<std::string> all = lines(out.str());
  EXPECT_EQ(all[0], std::string(15, ' ') + "+" + std::string(48, '-') + "+");
  EXPECT_EQ(all[1], std::string(15, ' ') + "|" + std::string(48, ' ') + "|");
  EXPECT_EQ(all[16], all[0]);
  // The banner takes entries 0 to 18 with its two empty lines, so the rule is entry 19.
  EXPECT_EQ(all[19], "===");
  const Glyphs& g = console.glyphs();
  EXPECT_EQ(g.delta + g.sigma + g.squared, "ds2");
}

TEST(Console, CopiesOutputButNotNotices) {
  std::ostringstream out;
  std::ostringstream err;
  std::ostringstream copy;
  Console console(out, err, Charset::kCp437);
  console.copyTo(&copy);
  console.out() << "a\nb\n";
  console.printNotice("e", "f");  // notices are not part of the report
  EXPECT_EQ(out.str(), "a\nb\n");
  EXPECT_EQ(copy.str(), "a\nb\n");
  EXPECT_FALSE(console.outputFailed());
}

TEST(Console, RemembersAFailedWrite) {
  std::ostringstream out;
  // A stream with badbit set discards what is written, which stands in for a full disk or a closed
  // pipe.
  out.setstate(std::ios::badbit);
  std::ostringstream err;
  Console console(out, err, Charset::kCp437);
  console.out() << "lost\n";
  EXPECT_TRUE(console.outputFailed());
}

}  // namespace
}  // namespace sylvara
