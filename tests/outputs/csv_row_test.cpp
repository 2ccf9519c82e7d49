/*
 * Fixes how a CSV line is put together, from the quoting of a single field to a row of a set
 * number of columns. Cells are filled by index through chained calls, and line() joins them with
 * commas and ends the row with a newline.
 */
#include "outputs/format/csv_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace sylvara {
namespace {

TEST(CsvField, QuotesOnlyWhereRfc4180Needs) {
  struct Case {
    const char* field;
    const char* written;
  };
  // Besides commas, quotes and line breaks, a blank or tab at either end forces quotes; a blank
  // inside does not. Quotes within a field are doubled.
  const Case kCases[] = {{"12", "12"},
                         {"", ""},
                         {"plain text", "plain text"},
                         {"a,b", "\"a,b\""},
                         {"say \"x\"", "\"say \"\"x\"\"\""},
                         {"\"", "\"\"\"\""},
                         {"two\nlines", "\"two\nlines\""},
                         {"cr\r", "\"cr\r\""},
                         {" 7", "\" 7\""},
                         {"7 ", "\"7 \""},
                         {"\ttab", "\"\ttab\""},
                         {"-0.5", "-0.5"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(csvField(c.field), c.written);
  }
}

TEST(CsvRow, NumbersAtFullPrecisionAndNonFiniteOnesAsEmptyCells) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* written;
  };
  // The digits are enough to read the same double back, and negative zero keeps its sign.
  const Case kCases[] = {{0.1, "0.1"},       {1.0 / 3.0, "0.3333333333333333"},
                         {1e-05, "1e-05"},   {1e300, "1e+300"},
                         {-0.0, "-0"},       {3.0, "3"},
                         {std::nan(""), ""}, {kInf, ""},
                         {-kInf, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(CsvRow(2).text(0, "x").number(1, c.value).line(),
              std::string("x,") + c.written + "\n");
  }
  EXPECT_EQ(CsvRow(2).optionalNumber(0, std::nullopt).optionalNumber(1, 2.5).line(), ",2.5\n");
}

TEST(CsvRow, QuotesEachCellAndDropsColumnsPastItsEnd) {
  CsvRow row(4);
  // Four columns have indexes 0 to 3: column 2 is never set and stays an empty cell, and index 4
  // is ignored without moving the others.
  row.text(0, "a,b").integer(1, -7).text(3, " lead").text(4, "dropped");
  EXPECT_EQ(row.line(), "\"a,b\",-7,,\" lead\"\n");
  std::ostringstream out;
  row.write(out);
  EXPECT_EQ(out.str(), row.line());
}

}  // namespace
}  // namespace sylvara
