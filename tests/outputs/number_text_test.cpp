#include "outputs/format/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace sylvara {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberText, FormsOfOneFigure) {
  EXPECT_EQ(fixedText(-0.0001, 3), "-0.000");
  EXPECT_EQ(roundedText(-0.0001, 3), "0.000");
  EXPECT_EQ(roundedText(-0.25, 1), "-0.2");
  EXPECT_EQ(generalText(1234567.0, 6), "1.23457e+06");
  EXPECT_EQ(generalText(0.5, 6), "0.5");
  EXPECT_EQ(shortestText(0.1), "0.1");
  EXPECT_EQ(shortestText(1e-5), "1e-05");
  EXPECT_EQ(shortestText(1e300), "1e+300");
  // Every integer digit, however many: 1e300 is 301 digits before the point.
  const std::string huge = fixedText(1e300, 2);
  EXPECT_EQ(huge.size(), 304u);
  EXPECT_EQ(huge.substr(0, 3), "100");
  EXPECT_EQ(huge.substr(301), ".00");
}

// Pins the tables broken by variances of 1e-300, whose Q values were printed with 300 digits,
// and the "nan" and "-inf" that section C printed for a model that fits exactly.
TEST(NumberText, TableFiguresFitTheirColumns) {
  struct Case {
    double x;
    int width;
    int decimals;
    const char* text;
  };
  const Case kCases[] = {
      {30.1234, 9, 2, "30.12"},
      {-0.0001, 9, 3, "-0.000"},
      {1e-300, 9, 4, "0.0000"},
      // Fixed-point while no longer than seven significant digits in exponent form, even
      // beyond the column: the digits that tell two AICs of 10^6 studies apart.
      {1234567.891, 9, 2, "1234567.89"},
      {999999999.99, 9, 2, "999999999.99"},
      {-12345678.9, 9, 3, "-12345678.900"},
      // Beyond, exponent form with a blank left in the column.
      {1e9, 9, 2, "1.00e+09"},
      {5.0196e301, 9, 2, "5.0e+301"},
      {-5.0196e301, 9, 2, "-5e+301"},
      {5.4e299, 8, 2, "5e+299"},
      {3.2e15, 9, 4, "3.20e+15"},
      // Undefined figures.
      {std::nan(""), 9, 2, "-"},
      {kInf, 9, 2, "-"},
      {-kInf, 9, 2, "-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tableText(c.x, c.width, c.decimals), c.text);
  }
}

}  // namespace
}  // namespace sylvara
