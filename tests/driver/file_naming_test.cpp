#include "driver/file_naming.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "outputs/format/console.h"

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

// The claim stands for the atomic act of taking a name (a hard link, an exclusive create), so
// the naming can be pinned without files; AtomicFile's tests take real names.
TEST(FileNaming, UniqueNameTakesTheFirstNameWhoseClaimSucceeds) {
  const std::string base = "Vedidar_ezuroz.txt";
  const std::string notice = "ERROR: " + base + " already exists ACTION: Saved file to ";
  struct Case {
    std::string base;
    std::set<std::string> taken;
    std::string failing;  // the claim of this name fails
    std::string name;     // the name claimed, or the one that failed
    bool claimed;
    std::string err;
  };
  std::set<std::string> firstTen = {base};
  for (int i = 1; i <= 9; ++i) {
    firstTen.insert(base + "(" + std::to_string(i) + ")");
  }
  const std::vector<Case> kCases = {
      {base, {}, "", base, true, ""},
      {base, {base}, "", base + "(1)", true, notice + base + "(1)\n"},
      {base, firstTen, "", base + "(10)", true, notice + base + "(10)\n"},
      {base, {base}, base + "(1)", base + "(1)", false, ""},
      {base, {}, base, base, false, ""},
      {"abc)", {"abc)"}, "", "abc)", false, ""},  // a sequence that cannot advance
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    Console console(out, err, Charset::kCp437);
    std::vector<std::string> tried;
    const ClaimedName result = uniqueFileName(
        c.base,
        [&](const std::string& name) {
          tried.push_back(name);
          if (name == c.failing) {
            return NameClaim::kFailed;
          }
          return c.taken.count(name) != 0 ? NameClaim::kTaken : NameClaim::kClaimed;
        },
        console);
    EXPECT_EQ(result.name, c.name);
    EXPECT_EQ(result.claimed, c.claimed);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(tried.back(), c.name);
    EXPECT_EQ(tried.front(), c.base);
  }
}

}  // namespace
}  // namespace sylvara
