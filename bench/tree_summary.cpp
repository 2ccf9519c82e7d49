// Time and peak memory of a run's tree steps, for one tree and data file per process:
//   tree_summary TREE_FILE DATA_FILE
// reads the tree, draws it (into /dev/null), computes the summary (tips, ultrametric,
// polytomies), prepares an ultrametric tree, reads the data and attaches them, as a run does
// before section A. Peak memory is the process's maximum resident set.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_harness.h"
#include "driver/study_table.h"
#include "phylogeny/nexus_reader.h"
#include "phylogeny/study_data.h"
#include "phylogeny/tree_drawing.h"
#include "phylogeny/tree_queries.h"
#include "phylogeny/ultrametric.h"

namespace {

class Stopwatch {
 public:
  double lap() {
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return seconds;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tree_summary TREE_FILE DATA_FILE\n");
    return 2;
  }
  using namespace sylvara;
  Stopwatch clock;
  Stopwatch total;
  PhyloTree tree = readTreeFile(argv[1]).tree;
  const double read = clock.lap();
  std::ofstream sink("/dev/null", std::ios::binary);
  printTree(sink, tree, cp437Glyphs());
  sink.flush();
  const double draw = clock.lap();
  const int tips = tipCount(tree);
  const bool ultrametric = isUltrametric(tree);
  const int polytomies = polytomyCount(tree);
  const double summary = clock.lap();
  if (ultrametric) {
    tree = makeUltrametric(tree);
  }
  const double prepare = clock.lap();
  StudyTable table = readStudyTable(argv[2]);
  attachStudyData(tree, table.speciesNames, table.effectSizes, table.groupCodes, table.variances,
                  argv[2]);
  const std::vector<double> y = tipEffectSizes(tree);
  const double attach = clock.lap();
  std::printf(
      "%8d tips  ultrametric=%-5s polytomies=%-6d read %.3f s  draw %.3f s  summary %.3f s  "
      "ultrametric copy %.3f s  data %.3f s  total %.3f s  peak %.0f MB\n",
      tips, ultrametric ? "true" : "false", polytomies, read, draw, summary, prepare, attach,
      total.lap(), bench::peakMiB());
  return y.size() == static_cast<std::size_t>(tips) ? 0 : 1;
}
