#include "outputs/csv_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sample_results.h"

namespace sylvara {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    result.push_back(line);
  }
  return result;
}

TEST(CsvReport, OneRowPerSectionModelBlockAndGroup) {
  std::ostringstream out;
  writeCsvReport(out, testing::sampleResults());
  const std::vector<std::string> rows = lines(out.str());
  // Per section: between, within, total, random between, 3 group rows, and 1 + 3 pooled rows
  // for each model; then four rows of section C.
  ASSERT_EQ(rows.size(), 1u + 2 * (4 + 3 + 2 * 4) + 4);
  EXPECT_EQ(rows[0],
            "section,model,block,group,k,Q,df,p,I2,H2,df_adjusted,p_adjusted,I2_adjusted,"
            "H2_adjusted,mean,variance,lower,upper,z2,tau2,aic,deviance");
  // The single-study group: df 0, so p, I² and H² are empty.
  EXPECT_EQ(rows[5], "A,fixed,within,12,1,0,0,,,,,,,,,,,,,,,");
  // Q_T with its k − 1 df (below it, so I² is 0); section B's within row with its polytomy-adjusted
  // df.
  EXPECT_EQ(rows[6], "A,fixed,total,,5,3.8333333333333335,4,,0,0.9583333333333334,,,,,,,,,,,,");
  EXPECT_EQ(rows[17],
            "B,fixed,within,,5,7,2,0.0301973834223185,0.7142857142857143,3.5,1,"
            "0.008150971593502,0.8571428571428571,7,,,,,,,,");
  EXPECT_EQ(rows[31], "C,fixed,traditional,,5,,,,,,,,,,,,,,,,12.5,3");
  EXPECT_EQ(rows[32], "C,random,traditional,,5,,,,,,,,,,,,,,,,,");
}

}  // namespace
}  // namespace sylvara
