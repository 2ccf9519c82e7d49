#include "outputs/json_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "sample_results.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(JsonNumber, ReadsBackAsExactlyTheSameDouble) {
  const double kCases[] = {0.1,
                           1.0 / 3.0,
                           2.0 / 3.0,
                           -0.0,
                           5e-324,
                           2.2250738585072014e-308,
                           1e-310,
                           1.7976931348623157e308,
                           123456789012345678.0,
                           0.17377394345044514,
                           -1.5,
                           1e21,
                           1e22,
                           100.0};
  for (double x : kCases) {
    const std::string text = jsonNumber(x);
    SCOPED_TRACE(text);
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0);
    // JSON forbids leading '+', a bare '.', "inf" and hex forms.
    EXPECT_THAT(text, Not(HasSubstr("inf")));
    EXPECT_NE(text.front(), '+');
    EXPECT_NE(text.front(), '.');
  }
}

TEST(JsonNumber, NotFiniteIsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(jsonNumber(std::nan("")), "null");
  EXPECT_EQ(jsonNumber(inf), "null");
  EXPECT_EQ(jsonNumber(-inf), "null");
}

TEST(JsonQuoted, EscapesWhatJsonForbidsAndKeepsEveryByteLegible) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case kCases[] = {
      {"Homo_sapiens", "\"Homo_sapiens\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\tree", "\"C:\\\\tree\""},
      {"a\tb\nc\rd\be\ff", "\"a\\tb\\nc\\rd\\be\\ff\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      // Well-formed UTF-8 passes unchanged.
      {"M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x90\x92",
       "\"M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x90\x92\""},
      // A Latin-1 byte becomes its character in UTF-8.
      {"M\xfcller", "\"M\xc3\xbcller\""},
      // Truncated, overlong, surrogate and beyond-U+10FFFF sequences: byte by byte as Latin-1.
      {"\xe2\x82", "\"\xc3\xa2\xc2\x82\""},
      {"\xc0\xaf", "\"\xc3\x80\xc2\xaf\""},
      {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\""},
      {"\xf4\x90\x80\x80", "\"\xc3\xb4\xc2\x90\xc2\x80\xc2\x80\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonQuoted(c.text), c.json);
  }
  EXPECT_EQ(jsonQuoted(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(JsonReport, WritesNullWhereAFigureIsMissingOrNotFinite) {
  std::ostringstream out;
  writeJsonReport(out, testing::sampleResults());
  const std::string json = out.str();
  // The single-study group has df 0: no p, no I² or H².
  EXPECT_THAT(json, HasSubstr("\"group\": \"12\",\n          \"k\": 1,\n          \"Q\": 0,\n"
                              "          \"df\": 0,\n          \"p\": null,\n"
                              "          \"I2\": null,\n          \"H2\": null,"));
  EXPECT_THAT(json, HasSubstr("\"aicRandom\": null"));
  EXPECT_THAT(json, HasSubstr("\"withinAdjusted\": null"));
  EXPECT_THAT(json, Not(HasSubstr("nan")));
  EXPECT_THAT(json, Not(HasSubstr("inf")));
  EXPECT_EQ(json.back(), '\n');
}

TEST(JsonReport, IgnoresTheStreamsFormatting) {
  std::ostringstream plain;
  writeJsonReport(plain, testing::sampleResults());
  std::ostringstream odd;
  odd << std::fixed << std::showpos << std::setprecision(2);
  odd.width(30);
  writeJsonReport(odd, testing::sampleResults());
  EXPECT_EQ(odd.str(), plain.str());
}

}  // namespace
}  // namespace sylvara
