#include "driver/study_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace sylvara {
namespace {

using ::testing::ElementsAre;

std::string parseError(const std::string& text) {
  try {
    parseStudyTable(text, "data.txt");
  } catch (const InputError& e) {
    EXPECT_EQ(e.action(), "Exiting system");
    return e.what();
  }
  return "no error";
}

TEST(StudyTable, ReadsRecordsWhateverTheirLineStructure) {
  const StudyTable byLine = parseStudyTable(
      "Anas_platyrhynchos 0.35 0.021 1\nA -0.5 1.5e-3 0x1A\r\nB +2 3 010\nC .5 1E1 -7", "d");
  const StudyTable oneLine = parseStudyTable(
      "Anas_platyrhynchos 0.35 0.021 1 A -0.5 1.5e-3 0x1A B +2 3 010 C .5 1E1 -7\n", "d");
  for (const StudyTable* t : {&byLine, &oneLine}) {
    EXPECT_THAT(t->speciesNames, ElementsAre("Anas_platyrhynchos", "A", "B", "C"));
    EXPECT_THAT(t->effectSizes, ElementsAre(0.35, -0.5, 2.0, 0.5));
    EXPECT_THAT(t->variances, ElementsAre(0.021, 1.5e-3, 3.0, 10.0));
    EXPECT_THAT(t->groupCodes, ElementsAre(1, 26, 8, -7));
  }
}

// An editor's byte-order mark became part of the first species name, whose tip then had "no
// record" although the record was there.
TEST(StudyTable, IgnoresAByteOrderMarkAtTheStart) {
  const StudyTable t = parseStudyTable(
      "\xEF\xBB\xBF"
      "Anas_acuta 0.35 0.021 1\n",
      "d");
  EXPECT_THAT(t.speciesNames, ElementsAre("Anas_acuta"));
  EXPECT_THAT(parseStudyTable("a 1 1 1 \xEF\xBB\xBF"
                              "b 1 1 1",
                              "d")
                  .speciesNames,
              ElementsAre("a",
                          "\xEF\xBB\xBF"
                          "b"));
}

TEST(StudyTable, KeepsDuplicatesInFileOrderAndAnyNameLength) {
  const std::string longName(500, 's');
  const StudyTable t = parseStudyTable("b 1 1 0 a 2 1 0 b 3 1 0 " + longName + " 4 1 0", "d");
  EXPECT_THAT(t.speciesNames, ElementsAre("b", "a", "b", longName));
  EXPECT_TRUE(parseStudyTable("", "d").speciesNames.empty());
  EXPECT_TRUE(parseStudyTable(" \n\t\r\n", "d").speciesNames.empty());
}

TEST(StudyTable, ReportsEveryMalformedRecordWithItsPlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"a 1 1 1\nb 2 1 1\nc 0.3x 1 1",
       "data.txt line 3 (record 3): effect size \"0.3x\" is not a number"},
      {"species effect variance group\na 1 1 1",
       "data.txt line 1 (record 1): effect size \"effect\" is not a number"},
      {"a 1 1 1\nb 2 0.5", "data.txt line 2 (record 2): incomplete record: 3 of 4 fields"},
      {"a 1 1 1 b", "data.txt line 1 (record 2): incomplete record: 1 of 4 fields"},
      {"a 1 1 08", "data.txt line 1 (record 1): group code \"08\" is not an integer"},
      {"a 1 1 09", "(a leading 0 makes it octal)"},
      {"a 1 1 0x", "group code \"0x\" is not an integer"},
      {"a 1 1 1.5", "group code \"1.5\" is not an integer"},
      {"a 1 1 -", "group code \"-\" is not an integer"},
      {"a 1 1 2147483648", "group code \"2147483648\" lies outside the 32-bit integer range"},
      {"a 1 1 -0x80000001", "lies outside the 32-bit integer range"},
      {"a 1 1 99999999999999999999999", "lies outside the 32-bit integer range"},
      {"a inf 1 1", "effect size \"inf\" is not finite"},
      {"a nan 1 1", "effect size \"nan\" is not finite"},
      {"a 1e999 1 1", "effect size \"1e999\" is not finite"},
      {"a 0x10 1 1", "effect size \"0x10\" is not a number"},
      {"a 1 0 1", "sampling variance \"0\" is not positive"},
      {"a 1 -0.2 1", "sampling variance \"-0.2\" is not positive"},
      {"a 1 nan 1", "sampling variance \"nan\" is not finite"},
      {"a 1 1e400 1", "sampling variance \"1e400\" is not finite"},
      {"a 1 1 1\n\n\nb 1 1 1\x01", "data.txt line 4 (record 2): group code \"1\\x01\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseError(c.text), ::testing::HasSubstr(c.message));
  }
  // A NUL byte ended the number for strtod, so "0.5\0x" was read as 0.5.
  EXPECT_THAT(parseError(std::string("a 0.5\0x 1 1", 11)),
              ::testing::HasSubstr("effect size \"0.5\\x00x\" is not a number"));
  EXPECT_THAT(parseError(std::string("a 1 2\0 1", 9)),
              ::testing::HasSubstr("sampling variance \"2\\x00\" is not a number"));
  EXPECT_EQ(parseError("a 1 1 1\r\nb 2 1 1\r\n"), "no error");
  EXPECT_EQ(parseError("a 1 1 -2147483648 b 1 1 0x7fffffff c 1 1 -010"), "no error");
}

TEST(StudyTable, ExistingButUnreadableFileCannotBeOpened) {
  const std::string directory = SYLVARA_TEST_DATA_DIR;
  EXPECT_TRUE(fileExists(directory));
  EXPECT_FALSE(fileExists(directory + "/no-such-file.txt"));
  try {
    readStudyTable(directory);
    FAIL() << "a directory was read as a table";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open: " + directory);
  }
}

}  // namespace
}  // namespace sylvara
