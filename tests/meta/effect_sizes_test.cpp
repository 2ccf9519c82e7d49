#include "meta/effect_sizes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

// The records of a fixture written without quotes, by column name; an empty field is NaN.
std::vector<std::map<std::string, double>> readFixture(const std::string& name) {
  std::ifstream in(kData + "/" + name);
  std::string line;
  std::getline(in, line);
  const auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream s(text);
    std::string field;
    while (std::getline(s, field, ',')) {
      fields.push_back(field);
    }
    if (!text.empty() && text.back() == ',') {
      fields.emplace_back();
    }
    return fields;
  };
  const std::vector<std::string> header = split(line);
  std::vector<std::map<std::string, double>> rows;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line);
    std::map<std::string, double> row;
    for (std::size_t c = 0; c < header.size(); ++c) {
      const std::string& f = c < fields.size() ? fields[c] : std::string();
      row[header[c]] = f.empty() || f == "NA" ? std::nan("") : std::stod(f);
    }
    rows.push_back(row);
  }
  return rows;
}

void expectClose(double actual, double expected) {
  EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected)));
}

TEST(EffectSizes, MeansMeasuresMatchTheReferenceEscalc) {
  const auto rows = readFixture("effects_means_oracle.csv");
  ASSERT_GT(rows.size(), 100u);
  for (const char* code : {"ROM", "SMD", "CVR", "VR"}) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(std::string(code) + " record " + std::to_string(r + 1));
      const auto& x = rows[r];
      const EffectSize e =
          meanEffect(*effectMeasure(code), {x.at("m1i"), x.at("sd1i"), x.at("n1i")},
                     {x.at("m2i"), x.at("sd2i"), x.at("n2i")});
      expectClose(e.yi, x.at(std::string("yi_") + code));
      expectClose(e.vi, x.at(std::string("vi_") + code));
    }
  }
}

TEST(EffectSizes, CountMeasuresMatchTheReferenceEscalcWithZeroCellsCorrected) {
  const auto rows = readFixture("effects_counts_oracle.csv");
  ASSERT_GT(rows.size(), 15u);
  for (const char* code : {"OR", "RR"}) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(std::string(code) + " record " + std::to_string(r + 1));
      const auto& x = rows[r];
      const EffectSize e =
          countEffect(*effectMeasure(code), x.at("ai"), x.at("bi"), x.at("ci"), x.at("di"));
      expectClose(e.yi, x.at(std::string("yi_") + code));
      expectClose(e.vi, x.at(std::string("vi_") + code));
      EXPECT_EQ(e.cellsCorrected, x.at("ai") * x.at("bi") * x.at("ci") * x.at("di") == 0.0);
    }
  }
}

TEST(EffectSizes, FishersZMatchesTheReferenceEscalc) {
  const auto rows = readFixture("effects_zcor_oracle.csv");
  ASSERT_GT(rows.size(), 15u);
  for (const auto& x : rows) {
    const EffectSize e = correlationEffect(x.at("ri"), x.at("ni"));
    expectClose(e.yi, x.at("yi_ZCOR"));
    expectClose(e.vi, x.at("vi_ZCOR"));
  }
}

TEST(EffectSizes, BiasCorrectedAndPooledCvRatiosMatchTheHandComputation) {
  const auto rows = readFixture("effects_hand_oracle.csv");
  std::vector<GroupSummary> t;
  std::vector<GroupSummary> c;
  for (const auto& x : rows) {
    t.push_back({x.at("m1"), x.at("sd1"), x.at("n1")});
    c.push_back({x.at("m2"), x.at("sd2"), x.at("n2")});
  }
  std::vector<bool> used;
  const PooledCv cv = pooledCv(t, c, &used);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE("record " + std::to_string(r + 1));
    const auto& x = rows[r];
    EXPECT_EQ(used[r], !std::isnan(t[r].sd));
    const EffectSize all = pooledCvEffect(EffectMeasure::kRom, t[r], c[r], cv);
    expectClose(all.yi, x.at("yi_ROM_all"));
    expectClose(all.vi, x.at("vi_ROM_all"));
    const EffectSize allBc = pooledCvEffect(EffectMeasure::kRomBc, t[r], c[r], cv);
    expectClose(allBc.yi, x.at("yi_ROMBC_all"));
    expectClose(allBc.vi, x.at("vi_ROMBC_all"));
    if (used[r]) {
      const EffectSize own = meanEffect(EffectMeasure::kRomBc, t[r], c[r]);
      expectClose(own.yi, x.at("yi_ROMBC"));
      expectClose(own.vi, x.at("vi_ROMBC"));
    }
  }
}

TEST(EffectSizes, ControlTermIsGroupTwosShareOfTheVariance) {
  const GroupSummary t{3.0, 1.2, 10};
  const GroupSummary c{2.0, 0.8, 12};
  // A control that grows without end leaves only group 1's share of the variance.
  const GroupSummary big{2.0, 0.8, 1e12};
  for (EffectMeasure m :
       {EffectMeasure::kRom, EffectMeasure::kRomBc, EffectMeasure::kCvr, EffectMeasure::kVr}) {
    SCOPED_TRACE(measureCode(m));
    const EffectSize e = meanEffect(m, t, c);
    EXPECT_NEAR(e.vi - e.control, meanEffect(m, t, big).vi, 1e-12);
  }
  expectClose(meanEffect(EffectMeasure::kSmd, t, c).control, 1.0 / 12);
  expectClose(countEffect(EffectMeasure::kOr, 3, 7, 4, 6).control, 1.0 / 4 + 1.0 / 6);
  expectClose(countEffect(EffectMeasure::kRr, 3, 7, 4, 6).control, 1.0 / 4 - 1.0 / 10);
}

// g is free of the data's units: sds whose squares pass the range of doubles must give the g of
// the same data scaled down, not 0 from an infinite pooled sd.
TEST(EffectSizes, HedgesGKeepsItsValueAtTheTopOfTheDoubleRange) {
  const double scale = 1e300;
  const EffectSize small = meanEffect(EffectMeasure::kSmd, {1.0, 1.0, 5}, {0.0, 0.01, 5});
  const EffectSize large =
      meanEffect(EffectMeasure::kSmd, {1.0 * scale, 1.0 * scale, 5}, {0.0, 0.01 * scale, 5});
  EXPECT_NEAR(large.yi, small.yi, 1e-14 * small.yi);
  EXPECT_NEAR(large.vi, small.vi, 1e-14 * small.vi);
}

TEST(EffectSizes, RefusesStatisticsThatGiveNoEffect) {
  const double kNa = std::nan("");
  struct Case {
    EffectMeasure measure;
    GroupSummary t, c;
    const char* role;
    const char* message;
  };
  const Case kCases[] = {
      {EffectMeasure::kRom, {-1, 1, 5}, {2, 1, 5}, "m1", "not positive"},
      {EffectMeasure::kRom, {1, 1, 5}, {0, 1, 5}, "m2", "not positive"},
      {EffectMeasure::kRomBc, {1, 1, 1}, {2, 1, 5}, "n1", "below 2"},
      {EffectMeasure::kSmd, {1, 1, 5}, {2, 1, 1.5}, "n2", "below 2"},
      {EffectMeasure::kSmd, {1, 0, 5}, {2, 0, 5}, "sd1", "both standard deviations are 0"},
      {EffectMeasure::kSmd, {1, -1, 5}, {2, 1, 5}, "sd1", "negative"},
      {EffectMeasure::kRom, {1, kNa, 5}, {2, 1, 5}, "sd1", "missing"},
      {EffectMeasure::kVr, {1, 1, 5}, {2, 0, 5}, "sd2", "standard deviation 0"},
      {EffectMeasure::kCvr, {1, 0, 5}, {2, 1, 5}, "sd1", "standard deviation 0"},
      {EffectMeasure::kCvr, {-1, 1, 5}, {2, 1, 5}, "m1", "not positive"},
      {EffectMeasure::kRom, {1e-300, 1, 5}, {1e300, 1, 5}, "m1", "beyond the range"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(measureCode(k.measure)) + " " + k.role + " " + k.message);
    try {
      meanEffect(k.measure, k.t, k.c);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidStatistic& e) {
      EXPECT_EQ(e.role(), k.role);
      EXPECT_THAT(e.what(), HasSubstr(k.message));
    }
  }
  struct Other {
    double a, b, c, d;
    const char* role;
  };
  for (const Other& k : {Other{1, -1, 2, 2, "bi"}, Other{0, 0, 2, 2, "ai"}, Other{2, 2, 0, 0, "ci"},
                         Other{2, 2, 2, -0.5, "di"}}) {
    try {
      countEffect(EffectMeasure::kOr, k.a, k.b, k.c, k.d);
      ADD_FAILURE() << "accepted " << k.role;
    } catch (const InvalidStatistic& e) {
      EXPECT_EQ(e.role(), k.role);
    }
  }
  for (const Other& k :
       {Other{1.0, 10, 0, 0, "ri"}, Other{-1.5, 10, 0, 0, "ri"}, Other{0.5, 3, 0, 0, "ni"}}) {
    try {
      correlationEffect(k.a, k.b);
      ADD_FAILURE() << "accepted " << k.role;
    } catch (const InvalidStatistic& e) {
      EXPECT_EQ(e.role(), k.role);
    }
  }
}

TEST(EffectSizes, CodesReadInAnyLetterCase) {
  EXPECT_EQ(effectMeasure("rombc"), EffectMeasure::kRomBc);
  EXPECT_EQ(effectMeasure("Zcor"), EffectMeasure::kZcor);
  EXPECT_FALSE(effectMeasure("MD").has_value());
  EXPECT_STREQ(measureCode(EffectMeasure::kCvr), "CVR");
}

}  // namespace
}  // namespace sylvara
