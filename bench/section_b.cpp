// Whole runs (banner to closing note, report saved) on random ultrametric binary trees with
// three groups, through the dense route, for k = 500, 1000, 2000, 5000; then section B alone.
// Wall time and the peak resident size of each run, every one in its own process.
//
//   section_b [path to the sylvara binary] [k ...]
//
// The binary defaults to "sylvara" next to this program. The data files and the saved report go
// to a fresh directory under $TMPDIR (or /tmp), removed afterwards.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "meta/analysis_result.h"
#include "phylogeny/newick_reader.h"
#include "phylogeny/study_data.h"
#include "zudoz_arav/phylogenetic_analysis.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measure {
  double seconds = 0.0;
  double peakMiB = 0.0;
  bool ok = false;
};

// A pure-birth (Yule) tree of k tips: every open lineage splits at rate 1 until there are k,
// then all of them grow to the present, so the tree is ultrametric and binary. Written without
// recursion.
std::string randomUltrametricTree(std::size_t k, std::mt19937_64& random) {
  struct Node {
    double birth = 0.0;
    double death = 0.0;
    std::size_t child[2] = {0, 0};
    bool tip = true;
  };
  std::vector<Node> nodes(1);
  std::vector<std::size_t> open = {0};
  double now = 0.0;
  auto wait = [&](std::size_t lineages) {
    return std::exponential_distribution<double>(static_cast<double>(lineages))(random);
  };
  while (open.size() < k) {
    now += wait(open.size());
    const std::size_t at = random() % open.size();
    const std::size_t parent = open[at];
    nodes[parent].death = now;
    nodes[parent].tip = false;
    for (int c = 0; c < 2; ++c) {
      nodes[parent].child[c] = nodes.size();
      nodes.push_back(Node{now, 0.0, {0, 0}, true});
    }
    open[at] = nodes[parent].child[0];
    open.push_back(nodes[parent].child[1]);
  }
  now += wait(open.size());
  for (std::size_t i : open) {
    nodes[i].death = now;
  }
  std::string text;
  std::size_t tips = 0;
  char length[40];
  // (node, next child to write); a tip is written whole, an internal node around its children.
  std::vector<std::pair<std::size_t, int>> stack = {{0, 0}};
  while (!stack.empty()) {
    auto& [i, next] = stack.back();
    const Node& n = nodes[i];
    if (n.tip) {
      text += "sp" + std::to_string(tips++);
    } else if (next < 2) {
      text += next == 0 ? "(" : ",";
      stack.emplace_back(n.child[next++], 0);
      continue;
    } else {
      text += ")";
    }
    if (i != 0) {
      std::snprintf(length, sizeof length, ":%.17g", n.death - n.birth);
      text += length;
    }
    stack.pop_back();
  }
  return text + ";";
}

void writeFiles(std::size_t k, const std::string& dir) {
  std::mt19937_64 random(k);
  std::ofstream(dir + "/tree.txt") << randomUltrametricTree(k, random) << "\n";
  std::ofstream data(dir + "/data.txt");
  std::normal_distribution<double> effect(0.3, 0.4);
  std::uniform_real_distribution<double> variance(0.01, 0.3);
  char line[96];
  for (std::size_t i = 0; i < k; ++i) {
    std::snprintf(line, sizeof line, "sp%zu %.4f %.4f %d\n", i, effect(random), variance(random),
                  static_cast<int>(random() % 3) + 1);
    data << line;
  }
}

// Runs `work` in a child process: its wall time and its own peak resident size.
Measure inChild(const std::function<int()>& work) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int status = work();
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

int wholeRun(const std::string& binary, const std::string& dir) {
  if (chdir(dir.c_str()) != 0 || !std::freopen("/dev/null", "w", stdout)) {
    return 3;
  }
  const char* argv[] = {binary.c_str(), "--dense", "--no-wait", "tree.txt", "data.txt", nullptr};
  execv(binary.c_str(), const_cast<char* const*>(argv));
  return 4;
}

int sectionBOnly(const std::string& dir) {
  sylvara::PhyloTree tree = sylvara::readNewick(dir + "/tree.txt");
  std::ifstream in(dir + "/data.txt");
  std::vector<std::string> names;
  std::vector<double> effects;
  std::vector<double> variances;
  std::vector<std::int32_t> codes;
  std::string name;
  double e = 0.0;
  double v = 0.0;
  int c = 0;
  while (in >> name >> e >> v >> c) {
    names.push_back(name);
    effects.push_back(e);
    variances.push_back(v);
    codes.push_back(c);
  }
  sylvara::attachStudyData(tree, names, effects, codes, variances, "data.txt");
  effects = sylvara::tipEffectSizes(tree);
  variances = sylvara::tipVariances(tree);
  sylvara::PhylogeneticOptions options;
  options.forceDense = true;
  const auto start = Clock::now();
  const sylvara::AnalysisResult r = sylvara::phylogeneticMetaAnalysis(
      effects, variances, sylvara::tipGroupLabels(tree), tree, options);
  std::printf("  section B alone   k = %5zu: %7.2f s                      (Q_W = %.4f)\n",
              names.size(), std::chrono::duration<double>(Clock::now() - start).count(),
              r.within.q);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = std::filesystem::path(argv[0]).parent_path() / "sylvara";
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long k = std::strtoul(argv[i], &end, 10);
    if (*end == '\0' && k > 1) {
      sizes.push_back(k);
    } else {
      binary = argv[i];
    }
  }
  if (sizes.empty()) {
    sizes = {500, 1000, 2000, 5000};
  }
  binary = std::filesystem::absolute(binary);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/sylvara_bench_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  std::printf("Whole runs of %s --dense (report saved), ultrametric binary trees, 3 groups\n",
              binary.c_str());
  for (std::size_t k : sizes) {
    writeFiles(k, dir);
    const Measure run = inChild([&] { return wholeRun(binary, dir); });
    // k² doubles, the one k × k matrix, for scale.
    const double matrixMiB = static_cast<double>(k) * static_cast<double>(k) * 8.0 / 1048576.0;
    std::printf("  whole run         k = %5zu: %7.2f s  peak %8.1f MiB  (%5.2f k² doubles)%s\n", k,
                run.seconds, run.peakMiB, run.peakMiB / matrixMiB, run.ok ? "" : "  FAILED");
    if (!inChild([&] { return sectionBOnly(dir); }).ok) {
      std::printf("  section B alone   k = %5zu: FAILED\n", k);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::filesystem::remove(entry.path());
    }
  }
  std::filesystem::remove(dir);
  return 0;
}
