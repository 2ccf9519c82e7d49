#include "outputs/format/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace sylvara {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The page's build has no std::to_chars for doubles and writes JSON through printf instead: it
// must give the same text for every double, or the page's documents would differ.
TEST(NumberText, ShortestTextByPrintfIsToCharsText) {
  const double cases[] = {0.0,
                          -0.0,
                          0.1,
                          1e-5,
                          1e300,
                          5e-324,
                          1.7976931348623157e308,
                          123456.0,
                          1e15,
                          1e16,
                          1e21,
                          1e22,
                          1.5,
                          -2.5e-7,
                          100.0,
                          0.001,
                          2.0 / 3,
                          9007199254740993.0,
                          4.35e-7,
                          kInf,
                          -kInf};
  for (const double x : cases) {
    EXPECT_EQ(shortestTextByPrintf(x), shortestText(x)) << x;
  }
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = random();
    double x = 0.0;
    std::memcpy(&x, &bits, sizeof x);
    if (i % 2 == 1) {
      x = std::ldexp(static_cast<double>(bits % 1000000) + 1.0, static_cast<int>(bits % 61) - 40);
    }
    if (std::isfinite(x)) {
      ASSERT_EQ(shortestTextByPrintf(x), shortestText(x)) << x;
    }
  }
}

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

// Pins figures that ran past their column (a Q of 1772812.79 in a column of 9) and non-zero
// figures written as zero (a coefficient of 1e-6 as "0.000").
TEST(NumberText, ColumnFiguresAreAlwaysShorterThanTheColumn) {
  struct Case {
    double x;
    int width;
    int decimals;
    const char* text;
    SmallFigures small = SmallFigures::kFixed;
  };
  const Case kCases[] = {
      {1.0, 9, 2, "1.00"},
      {1e3, 9, 2, "1000.00"},
      {1e5, 9, 2, "1.00e+05"},
      {1772812.79, 9, 2, "1.77e+06"},
      {1448639.34, 10, 2, "1.449e+06"},
      {1e8, 10, 4, "1.000e+08"},
      {-5.0196e301, 9, 2, "-5e+301"},
      {1e-6, 10, 3, "0.000"},
      // A Q_B of −1e-15 (Q_T − Q_W rounded) is the 0.00 its +1e-15 twin is.
      {-1e-15, 9, 2, "0.00"},
      {1e-6, 10, 3, "1.000e-06", SmallFigures::kExponent},
      {-1e-6, 9, 4, "-1.0e-06", SmallFigures::kExponent},
      {0.0, 9, 3, "0.000", SmallFigures::kExponent},
      {std::nan(""), 9, 2, "-"},
      {kInf, 9, 2, "-"},
      {-kInf, 9, 2, "-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(columnText(c.x, c.width, c.decimals, c.small), c.text);
  }
}

TEST(NumberText, IntervalsFitTheirColumn) {
  struct Case {
    double lower;
    double upper;
    int width;
    const char* text;
    SmallFigures small = SmallFigures::kFixed;
  };
  const Case kCases[] = {
      {0.253, 0.381, 17, "(0.253,0.381)"},
      {-12.3456, -11.2345, 17, "(-12.35,-11.23)"},
      {-4e100, 4e100, 17, "(-4e+100,4e+100)"},
      {-1e-6, 3e-6, 19, "(-0.000,0.000)"},
      {-1e-6, 3e-6, 19, "(-1.0e-06,3.0e-06)", SmallFigures::kExponent},
      {0.0, 0.5, 17, "(0.000,0.500)", SmallFigures::kExponent},
      {-kInf, 0.5, 17, "-"},
      {0.5, std::nan(""), 17, "-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(intervalText(c.lower, c.upper, c.width, 3, c.small), c.text);
  }
}

}  // namespace
}  // namespace sylvara
