#include "driver/pool_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_directory.h"

namespace sylvara {
namespace {

using ::testing::HasSubstr;

const std::string kData = SYLVARA_TEST_DATA_DIR;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome pool(const std::vector<std::string>& arguments) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  RunEnvironment env{in, out, err};
  Outcome outcome;
  outcome.status = runPool(arguments, env);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two slices of one tree file that pool together: trees 1-2 and tree 3.
class PoolOutputs : public InScratchDirectory {
 protected:
  void SetUp() override {
    InScratchDirectory::SetUp();
    std::filesystem::copy_file(kData + "/pool_slice_1-2.json", "slice_0.json");
    std::filesystem::copy_file(kData + "/pool_slice_3-3.json", "slice_1.json");
  }
};

// `sylvara pool --json slice_*.json`, the output's name left out: the shell's glob put the
// first slice after --json, and pool wrote the others' pool over it.
TEST_F(PoolOutputs, RefusesToWriteOverASliceLeftAfterAnOption) {
  const std::string before = contents("slice_0.json");
  for (const char* option : {"--json", "--csv", "--plot"}) {
    SCOPED_TRACE(option);
    const Outcome o = pool({option, "slice_0.json", "slice_1.json"});
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(std::string(option) + " slice_0.json"));
    EXPECT_THAT(o.err, HasSubstr("--force"));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(contents("slice_0.json"), before);
  }
}

TEST_F(PoolOutputs, RefusesToWriteOverAPooledDocumentUnlessForced) {
  std::filesystem::copy_file("slice_0.json", "other_0.json");
  ASSERT_EQ(pool({"--json", "pooled.json", "slice_0.json", "slice_1.json"}).status, 0);
  const std::string pooled = contents("pooled.json");
  const Outcome refused = pool({"--json", "pooled.json", "other_0.json"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("pooled.json"));
  EXPECT_EQ(contents("pooled.json"), pooled);

  const Outcome forced = pool({"--force", "--json", "pooled.json", "other_0.json"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(contents("pooled.json"), pooled);
  // An input stays an input, forced or not.
  EXPECT_EQ(pool({"--force", "--json", "slice_1.json", "slice_0.json", "slice_1.json"}).status, 1);
}

TEST_F(PoolOutputs, WritesOverFilesThatAreNoSliceOrPooledDocument) {
  for (const char* text : {"", "not json", "{\"program\": \"Sylvara\"}", "[1, 2]"}) {
    SCOPED_TRACE(text);
    std::ofstream("old.json", std::ios::binary) << text;
    const Outcome o = pool({"--json", "old.json", "slice_0.json", "slice_1.json"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(contents("old.json"), HasSubstr("\"sectionE\""));
  }
}

}  // namespace
}  // namespace sylvara
