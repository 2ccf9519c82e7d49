#include "outputs/json_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "driver/sample_collector.h"
#include "outputs/json_reader.h"
#include "outputs/json_schema_keys.h"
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

// The hand-made results with every optional member: section A's bias tests, a section D with
// moderators, bias tests and refits, and a section E of two trees.
RunResults withEveryMember() {
  RunResults r = testing::sampleResults();
  r.sectionAEgger = EggerRegression{0.5, -1.25, 0.75, -1.6666666666666667, 3, 0.19};
  r.sectionAFailSafe = FailSafeNumber{12, 2.5, 0.0124};
  MultilevelResult d;
  d.components.push_back({kPhylogenyLevel, "phylogeny", 0.02, 0.0, std::nullopt, 5, 0.4});
  d.coefficients.push_back({"intercept", "", 5, 0.1, 0.05, 0.002, 0.198, 2, 0.0455});
  d.moderated = true;
  d.moderatorTests.push_back({"habitat", 3.5, 2, 0.17});
  d.qm = 3.5;
  d.qmDf = 2;
  r.multilevel = d;
  r.multilevelBias = MultilevelBias{
      SlopeTest{0.3, 0.1, 0.003}, PetPeese{0.05, 0.02, "PEESE", 0.01}, std::nullopt, {}};
  LeaveOneOut refits;
  refits.species.push_back({"Homo \"sapiens\"", 2, true, 0.11, 0.019, 0.01, -0.001, 9});
  refits.cooksDistance = {0.5, std::nan(""), 1e-300};
  r.leaveOneOut = refits;
  SampleCollector collector(r.traditional, SampleSettings{false, false, std::nullopt}, true, false);
  collector.add(TreeOutcome{1, r.phylogenetic, r.comparison, std::nullopt, {}});
  collector.add(TreeOutcome{2, r.phylogenetic, r.comparison, std::nullopt, {}});
  r.sample = std::make_shared<const SampleResults>(collector.finish());
  return r;
}

// `ours` and `theirs` hold the same values, members in the same order, numbers as the same
// double.
void expectAlike(const JsonValue& ours, const nlohmann::ordered_json& theirs,
                 const std::string& path) {
  SCOPED_TRACE(path);
  switch (ours.kind) {
    case JsonValue::Kind::kNull:
      EXPECT_TRUE(theirs.is_null());
      break;
    case JsonValue::Kind::kBoolean:
      ASSERT_TRUE(theirs.is_boolean());
      EXPECT_EQ(theirs.get<bool>(), ours.boolean);
      break;
    case JsonValue::Kind::kNumber: {
      double x = 0.0;
      std::from_chars(ours.text.data(), ours.text.data() + ours.text.size(), x);
      ASSERT_TRUE(theirs.is_number());
      EXPECT_EQ(theirs.get<double>(), x);
      break;
    }
    case JsonValue::Kind::kString:
      ASSERT_TRUE(theirs.is_string());
      EXPECT_EQ(theirs.get<std::string>(), ours.text);
      break;
    case JsonValue::Kind::kArray:
      ASSERT_TRUE(theirs.is_array());
      ASSERT_EQ(theirs.size(), ours.elements.size());
      for (std::size_t i = 0; i < ours.elements.size(); ++i) {
        expectAlike(ours.elements[i], theirs[i], path + "[" + std::to_string(i) + "]");
      }
      break;
    case JsonValue::Kind::kObject: {
      ASSERT_TRUE(theirs.is_object());
      ASSERT_EQ(theirs.size(), ours.members.size());
      auto member = theirs.begin();
      for (const auto& [name, value] : ours.members) {
        EXPECT_EQ(member.key(), name);
        expectAlike(value, member.value(), path + "." + name);
        ++member;
      }
      break;
    }
  }
}

// An independent strict parser reads what the writer writes, and reads it as ours does.
TEST(JsonReport, AnIndependentParserReadsTheDocumentAsOursDoes) {
  for (const RunResults& r : {testing::sampleResults(), withEveryMember()}) {
    std::ostringstream out;
    writeJsonReport(out, r);
    const std::string text = out.str();
    nlohmann::ordered_json theirs;
    ASSERT_NO_THROW(theirs = nlohmann::ordered_json::parse(text)) << text;
    expectAlike(parseJson(text, "r.json"), theirs, "");
  }
}

// The names docs/output-formats.md gives members: a quoted name before a colon, or one in a
// list of names such as {"mean", "median", "lower", "upper"}.
std::set<std::string> documentedMembers() {
  std::ifstream in(SYLVARA_SOURCE_DIR "/docs/output-formats.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const auto isAlpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  const auto isAlnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // The first character after `i` that is not a blank, or '\0'.
  const auto nextAfter = [&](std::size_t i) {
    while (i < doc.size() && std::isspace(static_cast<unsigned char>(doc[i]))) {
      ++i;
    }
    return i < doc.size() ? doc[i] : '\0';
  };
  const auto lastBefore = [&](std::size_t i) {
    while (i > 0 && std::isspace(static_cast<unsigned char>(doc[i - 1]))) {
      --i;
    }
    return i > 0 ? doc[i - 1] : '\0';
  };
  std::set<std::string> names;
  for (std::size_t open = doc.find('"'); open != std::string::npos;
       open = doc.find('"', open + 1)) {
    std::size_t end = open + 1;
    if (end >= doc.size() || !isAlpha(doc[end])) {
      continue;
    }
    while (end < doc.size() && isAlnum(doc[end])) {
      ++end;
    }
    if (end >= doc.size() || doc[end] != '"') {
      continue;
    }
    const char after = nextAfter(end + 1);
    const char before = lastBefore(open);
    if (after == ':' || ((before == '{' || before == ',') && (after == ',' || after == '}'))) {
      names.insert(doc.substr(open + 1, end - open - 1));
    }
    open = end;
  }
  return names;
}

TEST(JsonSchema, EveryMemberIsDocumentedAndEveryDocumentedMemberIsWritten) {
  std::set<std::string> written;
  for (const std::string& path : jsonMemberPaths(JsonMembers::kWritten)) {
    written.insert(path.substr(path.find_last_of('.') + 1));
  }
  const std::set<std::string> documented = documentedMembers();
  ASSERT_FALSE(documented.empty()) << "docs/output-formats.md was not read";
  for (const std::string& name : written) {
    EXPECT_TRUE(documented.count(name)) << name << " is written but not documented";
  }
  for (const std::string& name : documented) {
    EXPECT_TRUE(written.count(name)) << name << " is documented but never written";
  }
}

}  // namespace
}  // namespace sylvara
