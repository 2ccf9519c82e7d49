#include "driver/study_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"a effect 1 1\nb 1 1 1",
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

TEST(StudyTable, ReadsAHeaderOfBlankOrCommaSeparatedColumnsInAnyOrder) {
  const StudyTable blank = parseStudyTable(
      "\n  Species  yi\tVI  study group  note\r\nA 0.5 0.25 s1 2 x\n\nB -1e-3 2 s2 -3 y\n", "d");
  const StudyTable comma = parseStudyTable(
      "note,study,species,group,effect,variance\r\n"
      "x, s1 ,A,2,0.5,0.25\r\n"
      "\"a, \"\"quoted\"\"\nnote\",\"s2\",\"B\",-3,-1e-3,2\r\n",
      "d");
  for (const StudyTable* t : {&blank, &comma}) {
    EXPECT_TRUE(t->header);
    EXPECT_TRUE(t->studies);
    EXPECT_THAT(t->speciesNames, ElementsAre("A", "B"));
    EXPECT_THAT(t->effectSizes, ElementsAre(0.5, -1e-3));
    EXPECT_THAT(t->variances, ElementsAre(0.25, 2.0));
    EXPECT_THAT(t->groupCodes, ElementsAre(2, -3));
    EXPECT_THAT(t->studyCodes, ElementsAre("s1", "s2"));
  }
  EXPECT_THAT(blank.lines, ElementsAre(3, 5));
  EXPECT_THAT(comma.lines, ElementsAre(2, 3));

  // Without group and study columns every record is in group 1 and names no study.
  const StudyTable plain = parseStudyTable("species effect variance\nA 1 1\nB 2 2", "d");
  EXPECT_THAT(plain.groupCodes, ElementsAre(1, 1));
  EXPECT_FALSE(plain.studies);
  EXPECT_TRUE(plain.studyCodes.empty());
  EXPECT_TRUE(parseStudyTable("species,yi,vi\n", "d").speciesNames.empty());
  // Without a header the lines are recorded as well.
  EXPECT_THAT(parseStudyTable("a 1 1 1\n\nb 1 1\n1", "d").lines, ElementsAre(1, 3));
  EXPECT_FALSE(parseStudyTable("a 1 1 1", "d").header);
}

TEST(StudyTable, ReportsMalformedHeadersAndRecordsWithTheirColumn) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"species effect group\nA 1 1",
       "data.txt line 1 (header): the first line reads as a header, its fields after the first "
       "not being numbers, but it names no \"variance\" (or \"vi\") column; it names "
       "\"species\", \"effect\", \"group\""},
      {"\n\nname,yi,vi\nA,1,1", "data.txt line 3 (header): "},
      {"species effect yi vi\nA 1 1 1",
       "data.txt line 1 (header): columns 2 and 3 both name the effect size (\"effect\" and "
       "\"yi\")"},
      {"species,yi,vi,Species\n", "columns 1 and 4 both name the species"},
      {"species yi vi\nA 1 1\nB 1",
       "data.txt line 3 (record 2): 2 fields, but the header names "
       "3 columns"},
      {"species,yi,vi\nA,1,1,\n", "data.txt line 2 (record 1): 4 fields"},
      {"species,yi,vi\nA,x1,1",
       "data.txt line 2 (record 1), column \"yi\": effect size \"x1\" is "
       "not a number"},
      {"species,yi,VI\nA,1,0", "column \"VI\": sampling variance \"0\" is not positive"},
      {"species,yi,vi\n,1,1",
       "data.txt line 2 (record 1), column \"species\": the species name "
       "is empty"},
      {"species,yi,vi,study\nA,1,1,s\nB,1,1,",
       "data.txt line 3 (record 2), column \"study\": "
       "the study is empty: every record needs one"},
      {"species yi vi group\nA 1 1 g", "column \"group\": group code \"g\" is not an integer"},
      {"species,yi,vi,group\nA,1,1,", "column \"group\": the group code is empty"},
      {"species,yi,vi\nA,1,\"1\n\n",
       "data.txt line 2 (record 1): a field in double quotes is "
       "never closed"},
      {"species,yi,vi\nA,\"1\" 2,1",
       "data.txt line 2 (record 1): text after the closing quote "
       "of a field: \"A,\"1\" 2,1\""},
      {"species,y\"i,vi\n",
       "data.txt line 1 (header): a double quote inside a field that does "
       "not begin with one"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseError(c.text), ::testing::HasSubstr(c.message));
  }
}

// Two columns of one name read as the first of them for --mods, the other left unread.
TEST(StudyTable, RefusesAColumnNamedTwice) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"species,yi,vi,x,x\nA,1,1,a,b",
       "data.txt line 1 (header): the header names a column twice: \"x\" (columns 4 and 5)"},
      {"\nspecies yi vi m x m x m\nA 1 1 a b c d e",
       "data.txt line 2 (header): the header names a column twice: \"m\" (columns 4, 6 and 8), "
       "\"x\" (columns 5 and 7)"},
      {"Species,yi,VI,vi\n", "columns 3 and 4 both name the sampling variance"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseError(c.text), ::testing::HasSubstr(c.message));
  }
  // Names of other columns differ by their letter case; empty names are no names.
  const StudyTable table = parseStudyTable("species,yi,vi,X,x,,\nA,1,1,a,b,,\n", "d");
  EXPECT_THAT(table.otherColumns, ElementsAre("X", "x", "", ""));
}

// A spreadsheet's export: rows of empty fields after the last record (they read as records
// whose species name is empty), UTF-16 text, semicolons between fields, commas with no header.
TEST(StudyTable, ReadsOrExplainsWhatASpreadsheetSaves) {
  const StudyTable table = parseStudyTable("species,yi,vi\nA,1,1\n,,\n , ,\r\nB,2,2\n,,\n,,", "d");
  EXPECT_THAT(table.speciesNames, ElementsAre("A", "B"));
  EXPECT_THAT(table.lines, ElementsAre(2, 5));
  EXPECT_THAT(
      parseError("species,yi,vi\nA,1,1\n\"\",,\n"),
      ::testing::HasSubstr("line 3 (record 2), column \"species\": the species name is empty"));

  struct Case {
    std::string text;
    const char* message;
  };
  const Case kCases[] = {
      {std::string("\xFF\xFE"
                   "s\0p\0",
                   6),
       "data.txt: the file is UTF-16; save it as UTF-8"},
      {std::string("\xFE\xFF\0s\0p", 6), "data.txt: the file is UTF-16; save it as UTF-8"},
      {std::string("s\0p\0e\0c\0i\0e\0s\0", 14), "data.txt: the file is UTF-16; save it as UTF-8"},
      {std::string("\0A\0 \0"
                   "1\0 \0"
                   "1\0 \0"
                   "1",
                   14),
       "data.txt: the file is UTF-16"},
      {"species;yi;vi\nA;0,5;0,021\n",
       "data.txt line 1 (header): the fields are separated by semicolons, and numbers have "
       "decimal commas (\"0,5\")"},
      {"\nSpecies ; Effect ; Variance\nA;1;1\n",
       "data.txt line 2 (header): the fields are separated by semicolons;"},
      {"A,0.5,0.021,1\nB,0.2,0.03,1\n",
       "data.txt line 1 (record 1): the fields are separated by commas, which needs a header "
       "line"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseError(c.text), ::testing::HasSubstr(c.message));
  }
  // Semicolons, and commas after the first line, inside the names of a file without a header
  // are names.
  EXPECT_THAT(parseStudyTable("Anas;acuta 1 1 1\nAnas,acuta,x 1 1 1\nB,b 1 1 1", "d").speciesNames,
              ElementsAre("Anas;acuta", "Anas,acuta,x", "B,b"));
}

// R's write.table and write.csv quote names and strings and write row names by default, a
// header that names one column fewer than every record holds. A tab-separated file was split
// at the blanks inside its fields, and quoted header names kept their quotes.
TEST(StudyTable, ReadsTablesAsRWritesThem) {
  const std::string data = SYLVARA_TEST_DATA_DIR;
  const StudyTable plain = readStudyTable(data + "/../../examples/data.txt");
  for (const char* file : {"study_table_r_tab.tsv", "study_table_r_tab_unquoted.tsv",
                           "study_table_r_tab_no_row_names.tsv", "study_table_r_blank.txt",
                           "study_table_r.csv", "study_table_r_no_row_names.csv"}) {
    SCOPED_TRACE(file);
    const StudyTable t = readStudyTable(data + "/" + file);
    EXPECT_EQ(t.speciesNames, plain.speciesNames);
    EXPECT_EQ(t.effectSizes, plain.effectSizes);
    EXPECT_EQ(t.variances, plain.variances);
    EXPECT_EQ(t.groupCodes, plain.groupCodes);
    ASSERT_EQ(t.studyCodes.size(), 20u);
    EXPECT_EQ(t.studyCodes[0], "Smith et al. 2001");
    EXPECT_EQ(t.lines[19], 21);
    const auto column = [&](const char* name) {
      for (std::size_t c = 0; c < t.otherColumns.size(); ++c) {
        if (t.otherColumns[c] == name) {
          return t.otherFields[c];
        }
      }
      ADD_FAILURE() << "no column " << name;
      return std::vector<std::string>(20);
    };
    EXPECT_EQ(column("habitat")[0], "marsh, reed");
    EXPECT_EQ(column("note")[2], "a \"quoted\" word");
    EXPECT_EQ(column("note")[3], "");
  }

  // Quotes in every form: blanks and separators inside, doubled or escaped quotes; a tab header
  // over records without tabs is separated by blanks.
  const StudyTable quoted = parseStudyTable(
      "\"species\"\t\"yi\"\t\"vi\"\t\"a b\"\n\"A a\"\t1\t1\t  \"x \"\"y\"\" z\" \n"
      "B\t2\t2\t\"p\\\"q\"\n",
      "d");
  EXPECT_THAT(quoted.speciesNames, ElementsAre("A a", "B"));
  EXPECT_THAT(quoted.otherColumns, ElementsAre("a b"));
  EXPECT_THAT(quoted.otherFields[0], ElementsAre("x \"y\" z", "p\"q"));
  EXPECT_THAT(parseStudyTable("\"species\" yi vi\n\"A a\" 1 1\nB\"b 2 2\n", "d").speciesNames,
              ElementsAre("A a", "B\"b"));
  EXPECT_THAT(parseStudyTable("species\tyi vi\nA 1 1\n", "d").speciesNames, ElementsAre("A"));
  // A separator at the end of every line is no row name; R's counted row names are.
  EXPECT_THAT(parseStudyTable("species yi vi x\n1 A 1 1 \"\"\n2 B 2 2 \"\"\n", "d").speciesNames,
              ElementsAre("A", "B"));

  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"species\tyi\tvi\n1\tA\t1\t1\nB\t1\t1\n",
       "data.txt line 2 (record 1): 4 fields, but the header names 3 columns; if the first field "
       "is a row name (R's write.table writes them by default), every record needs one, or write "
       "the file with row.names = FALSE"},
      {"species yi vi\n\"A\"b 1 1\n",
       "data.txt line 2 (record 1): text after the closing quote of a field: \"\"A\"b 1 1\""},
      {"species\tyi\tvi\nA\t1\t\"1\n", "line 2 (record 1): a field in double quotes is never"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseError(c.text), ::testing::HasSubstr(c.message));
  }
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
