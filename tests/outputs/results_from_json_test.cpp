/*
 * Checks that a JSON report survives a round trip and that bad input is refused with a precise
 * message. Fixtures are rendered by jsonOf, parsed, rebuilt by runResultsFromJson and rendered
 * again, so equality is judged on bytes. Section E takes another path: its tree entries go one by
 * one to a callback during the parse. The refusal tests edit one member of good text, or feed
 * short literals straight to the parser.
 */
#include "outputs/results_from_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "driver/sample_collector.h"
#include "outputs/json_reader.h"
#include "outputs/json_report.h"
#include "outputs/sample_json.h"
#include "sample_results.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

// Comparing rendered text instead of structs lets NaN figures match: NaN never equals itself, but
// it is written as null both times.
std::string jsonOf(const RunResults& r) {
  std::ostringstream out;
  writeJsonReport(out, r);
  return out.str();
}

// The hand-made results, with a section E of two trees (the second one's figures shifted).
RunResults withSample() {
  RunResults r = testing::sampleResults();
  // Dense is on and multilevel off, as the round-trip test expects; the quotes in the options need
  // escaping.
  const SampleSettings settings{true, false, SampleFingerprint{"ab", "cd", "--mods \"a b\""}};
  SampleCollector collector(r.traditional, settings, true, false);
  TreeOutcome first{3, r.phylogenetic, r.comparison, std::nullopt, {}};
  TreeOutcome second = first;
  second.tree = 8;
  // Only this mean moves, from 0.2 to 0.45, so the two entries differ in more than their tree
  // number.
  second.phylogenetic.fixedAll.estimate.mean += 0.25;
  collector.add(first);
  collector.add(second);
  r.sample = std::make_shared<const SampleResults>(collector.finish());
  return r;
}

// Gives accepted text a value too, so the nesting test can assert success. An exception other than
// InputError is not caught and fails the calling test.
std::string readError(const std::string& text) {
  try {
    parseJson(text, "s.json");
  } catch (const InputError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ResultsFromJson, ReadingBackAndWritingAgainGivesTheSameBytes) {
  const RunResults r = withSample();
  const std::string text = jsonOf(r);
  std::vector<std::string> entries;
  const JsonValue document =
      parseJson(text, "s.json", {"sectionE", "perTree"},
                [&](const JsonValue& entry, std::size_t begin, std::size_t end) {
                  const TreeOutcome outcome = treeOutcomeFromJson(entry, "s.json", "perTree");
                  // The offsets are bytes into text, with end one past the entry, so the rendering
                  // must match without any separator around it.
                  EXPECT_EQ(renderTreeEntry(outcome), text.substr(begin, end - begin));
                  entries.push_back(std::to_string(outcome.tree));
                });
  EXPECT_EQ(entries, (std::vector<std::string>{"3", "8"}));
  ASSERT_NE(document.find("sectionE"), nullptr);
  EXPECT_TRUE(document.find("sectionE")->find("perTree")->elements.empty());  // not kept
  const SampleSettings settings = sampleSettingsFromJson(*document.find("sectionE"), "s.json");
  EXPECT_TRUE(settings.dense);
  EXPECT_FALSE(settings.multilevel);
  ASSERT_TRUE(settings.fingerprint);
  EXPECT_EQ(settings.fingerprint->dataFile, "cd");
  EXPECT_EQ(settings.fingerprint->options, "--mods \"a b\"");
  // The checksum covers the text up to it: one figure changed, and it no longer matches.
  EXPECT_EQ(checkDocumentChecksum(text, document), ChecksumCheck::kMatches);
  std::string edited = text;
  const std::size_t digit = edited.find_first_of("123456789", edited.find("\"mean\": "));
  // A 9 goes down to 8 and any other digit up by one, so 0.31 would become 0.41: same length and
  // still a valid number. The parse below then succeeds and only the checksum differs.
  edited[digit] = edited[digit] == '9' ? '8' : static_cast<char>(edited[digit] + 1);
  EXPECT_EQ(checkDocumentChecksum(edited, parseJson(edited, "s.json")), ChecksumCheck::kDiffers);

  // NaN and infinities of the original both come back as NaN, written again as null.
  RunResults plain = r;
  plain.sample.reset();
  EXPECT_EQ(jsonOf(runResultsFromJson(parseJson(jsonOf(plain), "s.json"), "s.json")),
            jsonOf(plain));
}

// A section D with two levels, one of them without an upper bound; with `moderated` a Q_M and
// the moderators' members.
MultilevelResult sectionD(bool moderated) {
  MultilevelResult d;
  d.method = Estimation::kMl;
  d.iterations = 41;
  d.effects = 12;
  d.species = 5;
  d.components.push_back({kPhylogenyLevel, "phylogeny", 0.02, 0.0, std::nullopt, 5, 0.4});
  // Study has to stay second: the tests below look for it at index 1, one of them through the path
  // varianceComponents[1].
  d.components.push_back({kStudyLevel, "study", 0.01, 0.001, 0.2, 3, 0.2});
  // The figures agree with each other: 0.1 plus or minus 1.96 times 0.05 gives 0.002 and 0.198,
  // 0.1 / 0.05 is 2, and 0.0455 is its two-sided normal p. The covariance below is 0.05 squared.
  d.coefficients.push_back({"overall mean", "", 12, 0.1, 0.05, 0.002, 0.198, 2, 0.0455});
  d.betaCovariance = {0.0025};
  d.h2Phylogeny = 0.7;
  d.predictionLower = -0.3;
  d.qeDf = 11;
  d.dense = true;
  d.spanningStudies = 2;
  if (moderated) {
    d.moderated = true;
    d.qm = 3.5;
    d.qmDf = 2;
    d.r2Marginal = 0.25;
    d.moderatorTests.push_back({"habitat", 3.5, 2, 0.17});
  }
  return d;
}

TEST(ResultsFromJson, SectionDReadsBackToTheSameBytes) {
  for (bool moderated : {false, true}) {
    SCOPED_TRACE(moderated);
    RunResults r = testing::sampleResults();
    r.multilevel = sectionD(moderated);
    const RunResults back = runResultsFromJson(parseJson(jsonOf(r), "s.json"), "s.json");
    ASSERT_TRUE(back.multilevel);
    EXPECT_EQ(back.multilevel->moderated, moderated);
    EXPECT_EQ(back.multilevel->components[1].level, kStudyLevel);
    EXPECT_EQ(jsonOf(back), jsonOf(r));
  }
}

TEST(ResultsFromJson, AMemberOutsideItsChoicesIsNamedWithThem) {
  RunResults r = testing::sampleResults();
  // Without moderators QMdf is written as null, which the last case below replaces.
  r.multilevel = sectionD(false);
  const std::string text = jsonOf(r);
  struct Case {
    std::string from;
    std::string to;
    const char* message;
  };
  // A wrong type and a wrong word give different messages, as the two route cases show, and
  // choices are case-sensitive. QMdf may be null, yet a number in quotes is refused.
  const Case kCases[] = {
      {"\"method\": \"ML\"", "\"method\": \"ml\"",
       "s.json: sectionD.method: expected \"REML\" or \"ML\""},
      {"\"route\": \"dense\"", "\"route\": 1", "s.json: sectionD.route: expected a string"},
      {"\"route\": \"dense\"", "\"route\": \"Dense\"",
       "s.json: sectionD.route: expected \"dense\" or \"tree\""},
      {"\"level\": \"study\"", "\"level\": \"studies\"",
       "s.json: sectionD.varianceComponents[1].level: expected the name of a level of section D"},
      {"\"QMdf\": null", "\"QMdf\": \"2\"", "s.json: sectionD.QMdf: expected a whole number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    std::string changed = text;
    const std::size_t at = changed.find(c.from);
    // The edit relies on the writer's exact spacing; if that changes, the test ends here, before
    // replace would throw on npos.
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, c.from.size(), c.to);
    try {
      runResultsFromJson(parseJson(changed, "s.json"), "s.json");
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(ResultsFromJson, AMissingOrMistypedMemberIsNamedByItsPath) {
  RunResults plain = testing::sampleResults();
  const std::string text = jsonOf(plain);
  struct Case {
    std::string from;
    std::string to;
    const char* message;
  };
  // Each edit hits the first match in the text, so the sectionA paths hold only while that section
  // is written ahead of others with the same members.
  const Case kCases[] = {
      {"\"tau2\"", "\"tau\"", "s.json: sectionA: the member \"tau2\" is missing"},
      {"\"program\": \"Sylvara\"", "\"program\": \"Other\"",
       "s.json: program: expected \"Sylvara\""},
      {"\"studyCount\": 5", "\"studyCount\": 5.5",
       "s.json: sectionA.fit.studyCount: expected a whole"},
      {"\"ultrametric\": true", "\"ultrametric\": 1", "s.json: tree.ultrametric: expected true or"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    std::string changed = text;
    const std::size_t at = changed.find(c.from);
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, c.from.size(), c.to);
    try {
      runResultsFromJson(parseJson(changed, "s.json"), "s.json");
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(JsonReader, IsStrict) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1: in {"a": 1,} the closing brace is the ninth character. A repeated name
  // is reported at its second occurrence, an unclosed string at its opening quote. In 01 the zero
  // is a complete number, leaving 1 as trailing text. C3 28 lacks a continuation byte, and ED A0
  // 80 would encode a surrogate, which UTF-8 forbids.
  const Case kCases[] = {
      {"{\"a\": 1,}", "line 1, column 9: expected a member name in double quotes, found \"}\""},
      {"[1, 2,]", "line 1, column 7: expected a value, found \"]\""},
      {"{\"a\": 1, \"a\": 2}", "column 10: the member name \"a\" occurs twice in one object"},
      {"01", "expected the end of the document, found \"1\""},
      {"1.", "expected a digit after the decimal point"},
      {"-", "expected a digit in a number"},
      {"1e", "expected a digit in the exponent"},
      {"NaN", "expected a value, found \"N\""},
      {"\"a\\x\"", "unknown escape in a string"},
      {"\"\\ud800\"", "a \\u escape of a high surrogate is not followed by a low one"},
      {"\"\\udc00\"", "a \\u escape of a low surrogate stands alone"},
      {"\"\\u12g4\"", "expected four hexadecimal digits after \\u"},
      {"\"a\tb\"", "a string holds a control character"},
      {"\"\xC3\x28\"", "a string holds a byte that is not UTF-8"},
      {"\"\xED\xA0\x80\"", "a string holds a byte that is not UTF-8"},
      {"\"open", "line 1, column 1: a string is never closed"},
      {"{\"a\": 1}\n[", "line 2, column 1: expected the end of the document"},
      {"", "expected a value, found the end of the file"},
      {"// comment\n1", "expected a value, found \"/\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(readError(c.text), HasSubstr(c.message));
  }
  EXPECT_THAT(readError(std::string(65, '[') + std::string(65, ']')),
              HasSubstr("values nest more than 64 levels deep"));
  // Together with the 65 above this fixes the limit exactly: level 64 is still read.
  EXPECT_EQ(readError(std::string(64, '[') + std::string(64, ']')), "no error");
}

TEST(JsonReader, DecodesEscapesAndKeepsNumbersAsWritten) {
  const JsonValue v = parseJson(
      " {\"s\": \"\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"n\": -0.25e-3, \"t\": true,"
      " \"z\": null, \"a\": []} ",
      "s.json");
  ASSERT_EQ(v.kind, JsonValue::Kind::kObject);
  // The pair d83d de00 joins to U+1F600, from 0x10000 + (0x3D << 10) + 0x200, which is F0 9F 98 80
  // in UTF-8.
  EXPECT_EQ(v.find("s")->text, "\xC3\xA9\xF0\x9F\x98\x80\"\\/\b\f\n\r\t");
  EXPECT_EQ(v.find("n")->text, "-0.25e-3");
  EXPECT_TRUE(v.find("t")->boolean);
  EXPECT_EQ(v.find("z")->kind, JsonValue::Kind::kNull);
  EXPECT_EQ(v.find("a")->kind, JsonValue::Kind::kArray);
  // An absent member gives a null pointer, unlike z, which is found with kind kNull.
  EXPECT_EQ(v.find("missing"), nullptr);
}

}  // namespace
}  // namespace sylvara
