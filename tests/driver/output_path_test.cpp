#include "driver/output_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_directory.h"

namespace sylvara {
namespace {

using Kind = OutputTarget::Kind;

class OutputPathTest : public InScratchDirectory {
 protected:
  void SetUp() override {
    InScratchDirectory::SetUp();
    here_ = std::filesystem::canonical(".").string();
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    std::ofstream("old.json") << "{}";
    ASSERT_EQ(::symlink("gone.json", "dangling.json"), 0);
    ASSERT_EQ(::symlink("../sub/far.json", "sub/relative.json"), 0);  // relative to its folder
    ASSERT_EQ(::symlink("sub/relative.json", "chain.json"), 0);
    ASSERT_EQ(::symlink("old.json", "to-old.json"), 0);
    ASSERT_EQ(::symlink("loop-b", "loop-a"), 0);
    ASSERT_EQ(::symlink("loop-a", "loop-b"), 0);
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    ASSERT_EQ(::symlink("sub", "sub-link"), 0);
  }
  std::string here_;
};

// Pins a lost output: "--json r.json --csv ./r.json" compared the paths as texts, and the CSV
// overwrote the JSON.
TEST_F(OutputPathTest, SpellingsOfOneFileResolveToOnePath) {
  struct Case {
    const char* path;
    Kind kind;
    std::string resolved;
  };
  const Case kCases[] = {
      {"r.json", Kind::kNew, here_ + "/r.json"},
      {"./r.json", Kind::kNew, here_ + "/r.json"},
      {"sub/../r.json", Kind::kNew, here_ + "/r.json"},
      {"sub-link/r.json", Kind::kNew, here_ + "/sub/r.json"},
      {"old.json", Kind::kRegular, here_ + "/old.json"},
      {"to-old.json", Kind::kRegular, here_ + "/old.json"},
      {"dangling.json", Kind::kNew, here_ + "/gone.json"},
      {"chain.json", Kind::kNew, here_ + "/sub/far.json"},
      {"pipe", Kind::kInPlace, "pipe"},
      {"/dev/null", Kind::kInPlace, "/dev/null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::optional<OutputTarget> target = resolveOutputTarget(c.path);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->kind, c.kind);
    EXPECT_EQ(target->path, c.resolved);
  }
  EXPECT_FALSE(std::filesystem::exists("gone.json"));  // resolving creates nothing
}

TEST_F(OutputPathTest, PathsThatCannotBeWrittenResolveToNothing) {
  ASSERT_EQ(::symlink("no-folder/x.json", "into-nothing.json"), 0);
  for (const char* path : {"sub", "sub/", "no-folder/r.json", "old.json/r.json", "loop-a",
                           "into-nothing.json", ".", ".."}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(resolveOutputTarget(path).has_value());
  }
}

}  // namespace
}  // namespace sylvara
