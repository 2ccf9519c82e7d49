#include "driver/file_naming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/console.h"
#include "scratch_directory.h"

namespace sylvara {
namespace {

TEST(FileNaming, NextNameAdvancesTheFinalCounter) {
  EXPECT_EQ(nextFileName("Vedidar_ezuroz.txt"), "Vedidar_ezuroz.txt(1)");
  EXPECT_EQ(nextFileName("Vedidar_ezuroz.txt(41)"), "Vedidar_ezuroz.txt(42)");
  EXPECT_EQ(nextFileName("x(a).txt(1)"), "x(2)");
  EXPECT_EQ(nextFileName("(1)"), "(1)");
  EXPECT_EQ(nextFileName("a(1)"), "a(1)");
  EXPECT_EQ(nextFileName("abc)"), "abc)");
  EXPECT_EQ(nextFileName("r(2147483647)"), "r(2147483647)");
  EXPECT_EQ(textToInt("42"), 42);
  EXPECT_EQ(textToInt("-3x"), -3);
  EXPECT_EQ(intToText(-3), "-3");
}

class InTemporaryDirectory : public InScratchDirectory {
 protected:
  static void make(const std::string& name) { std::ofstream(name) << "x"; }
};

TEST_F(InTemporaryDirectory, UniqueNameCountsPastTakenNames) {
  std::ostringstream out;
  std::ostringstream err;
  Console console(out, err, Charset::kCp437);
  const std::string base = "Vedidar_ezuroz.txt";
  EXPECT_EQ(uniqueFileName(base, console), base);
  EXPECT_EQ(err.str(), "");

  make(base);
  EXPECT_EQ(uniqueFileName(base, console), base + "(1)");
  EXPECT_EQ(err.str(),
            "ERROR: " + base + " already exists ACTION: Saved file to " + base + "(1)\n");

  for (int i = 1; i <= 9; ++i) {
    make(base + "(" + std::to_string(i) + ")");
  }
  EXPECT_EQ(uniqueFileName(base, console), base + "(10)");
}

}  // namespace
}  // namespace sylvara
