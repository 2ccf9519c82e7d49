/*
 * Exercises AtomicFile on a real file system: text goes through stream() into a temporary file,
 * and replace(), claim() or claimByCopy() then puts it under its final name. Besides the contents
 * of the target, the tests compare the whole listing of the current directory, so a temporary left
 * behind fails them as surely as a damaged target. Those listings are exact, so each test needs a
 * directory that starts empty.
 */
#include "driver/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "scratch_directory.h"

namespace sylvara {
namespace {

class AtomicFileTest : public InScratchDirectory {
 protected:
  static std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  static void make(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Hidden names are listed too, so temporaries show up; the set makes the comparison independent
  // of directory order.
  static std::set<std::string> entries() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  static mode_t mode(const std::string& path) {
    struct stat status {};
    // lstat does not follow a link, so the mode is that of the entry itself.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }
};

TEST_F(AtomicFileTest, ReplacesTheTargetOnlyWhenComplete) {
  make("r.json", "old");
  {
    AtomicFile file(".", "r.json");
    ASSERT_TRUE(file.isOpen());
    file.stream() << "new";
    // The content lives under a hidden name beside the target until the file is complete.
    const std::set<std::string> during = entries();
    ASSERT_EQ(during.size(), 2u);
    // The set is sorted and "." comes before "r", so the first of the two names is the temporary.
    const std::string temporary = *during.begin();
    EXPECT_EQ(temporary.rfind(".r.json.", 0), 0u) << temporary;
    // Eight characters of prefix and six more that vary, 14 in all.
    EXPECT_EQ(temporary.size(), std::string(".r.json.").size() + 6);
    EXPECT_EQ(read("r.json"), "old");
    EXPECT_TRUE(file.replace("r.json"));
  }
  EXPECT_EQ(read("r.json"), "new");
  EXPECT_EQ(entries(), std::set<std::string>{"r.json"});

  {
    // Going out of scope without replace() must remove the temporary and leave the target alone.
    AtomicFile abandoned(".", "r.json");
    abandoned.stream() << "never complete";
  }
  EXPECT_EQ(read("r.json"), "new");
  EXPECT_EQ(entries(), std::set<std::string>{"r.json"});
}

// Pins a cut-off file: a write that failed half-way (here beyond the file size limit, as on a
// full disk) still replaced the old file.
TEST_F(AtomicFileTest, AFailedWriteLeavesTheTargetAsItWas) {
  make("r.json", "old");
  // The size limit is set in a child process, since lowering it here would bind every later test
  // as well.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 4096 bytes returns an error instead of killing the child;
    // the 1 MiB below is sure to cross that limit.
    const struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    AtomicFile file(".", "r.json");
    file.stream() << std::string(1 << 20, 'x');
    // The child leaves by _exit, which runs no destructors, so the failed replace() must itself
    // have removed the temporary for the parent's listing to match. Exit status 3 means that the
    // file still counted as open or the target was replaced.
    const bool replaced = file.replace("r.json");
    ::_exit(file.isOpen() || replaced ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read("r.json"), "old");
  EXPECT_EQ(entries(), std::set<std::string>{"r.json"});
}

// Pins a report that replaced a file: a name is taken only if nothing bears it, a dangling
// link included, by the link or the create itself, never by a rename.
TEST_F(AtomicFileTest, ClaimNeverReplacesAnything) {
  make("file", "old");
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  ASSERT_EQ(::symlink("file", "link"), 0);
  ASSERT_EQ(::mkdir("folder", 0755), 0);
  using Claim = NameClaim (AtomicFile::*)(const std::string&);
  for (const Claim claim : {&AtomicFile::claim, &AtomicFile::claimByCopy}) {
    for (const char* taken : {"file", "dangling", "link", "folder"}) {
      SCOPED_TRACE(taken);
      AtomicFile file(".", "report");
      file.stream() << "report";
      EXPECT_EQ((file.*claim)(taken), NameClaim::kTaken);
    }
    EXPECT_EQ(read("file"), "old");
    // If this existed, the create would have followed the dangling link and made its target.
    EXPECT_FALSE(std::filesystem::exists("nowhere"));
    EXPECT_EQ(entries(), (std::set<std::string>{"dangling", "file", "folder", "link"}));

    AtomicFile file(".", "report");
    file.stream() << "report";
    // A taken name does not use the file up: the same object can go on to claim another with its
    // content intact.
    EXPECT_EQ((file.*claim)("file"), NameClaim::kTaken);
    EXPECT_EQ((file.*claim)("free"), NameClaim::kClaimed);
    EXPECT_EQ(read("free"), "report");
    EXPECT_EQ(entries(), (std::set<std::string>{"dangling", "file", "folder", "free", "link"}));
    // Frees the name so that the second claim method starts from the same directory.
    std::filesystem::remove("free");
  }
}

TEST_F(AtomicFileTest, ModeIsWhatTheUmaskGives) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so all three files are made while it is set and it
    // is put back before the checks.
    const mode_t previous = ::umask(mask);
    AtomicFile replaced(".", "replaced");
    EXPECT_TRUE(replaced.replace("replaced"));
    AtomicFile linked(".", "linked");
    EXPECT_EQ(linked.claim("linked"), NameClaim::kClaimed);
    AtomicFile copied(".", "copied");
    EXPECT_EQ(copied.claimByCopy("copied"), NameClaim::kClaimed);
    ::umask(previous);
    for (const char* name : {"replaced", "linked", "copied"}) {
      // For example, mask 022 gives 0644 and 077 gives 0600, whichever way the file got its name.
      EXPECT_EQ(mode(name), 0666 & ~mask) << name;
      std::filesystem::remove(name);
    }
  }
}

TEST_F(AtomicFileTest, AFolderThatTakesNoFileFailsEveryStep) {
  AtomicFile file("/proc", "r.json");  // not writable, not even for root
  EXPECT_FALSE(file.isOpen());
  file.stream() << "text";
  EXPECT_FALSE(file.complete());
  EXPECT_FALSE(file.replace("/proc/r.json"));
  // The result is kFailed rather than kTaken because nothing bears this name; the folder itself
  // refuses the file.
  EXPECT_EQ(file.claim("/proc/r.json"), NameClaim::kFailed);
}

}  // namespace
}  // namespace sylvara
