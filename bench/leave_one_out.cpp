// Section D's leave-one-species-out refits, timed in this process:
//   leave_one_out TREE_FILE DATA_FILE [--threads N] [--species-only] [--search] [--rows FILE]
//
// Reads the tree and the effect-size file (with a header: species, yi, vi, study) as the
// program does, fits section D (REML, no intervals), then refits it without each species
// (each on the tree pruned of it, started from the full fit's variances), and with
// --species-only nothing else. --search fits without the average-information steps. Prints the
// effects, species, threads, the seconds of the full fit and of the refits, the refits that could
// not be made, and the peak resident memory, and with --rows writes each species refit's
// estimate, σ²_phylogeny and evaluations to FILE (all digits), to compare two builds by.
// bench/leave_one_out.sh writes the data with bench/multilevel's --write.

#include "multilevel/leave_one_out.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_harness.h"
#include "driver/section_d.h"
#include "driver/study_table.h"
#include "multilevel/multilevel_analysis.h"
#include "phylogeny/nexus_reader.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: leave_one_out TREE_FILE DATA_FILE [--threads N] [--species-only] "
                 "[--search] [--rows FILE]\n");
    return 2;
  }
  const auto threads = static_cast<unsigned>(bench::countOption(argc, argv, "--threads", 8, 3));
  const bool speciesOnly = bench::hasFlag(argc, argv, "--species-only", 3);
  using bench::Clock;
  const sylvara::PhyloTree tree = sylvara::readTreeFile(argv[1]).tree;
  const sylvara::StudyTable table = sylvara::readStudyTable(argv[2]);
  const sylvara::MultilevelData data = sylvara::multilevelData(tree, table, argv[2]);
  sylvara::MultilevelOptions options;
  options.intervals = false;
  options.control.averageInformation = !bench::hasFlag(argc, argv, "--search", 3);
  const auto t0 = Clock::now();
  const sylvara::MultilevelResult full = sylvara::multilevelMetaAnalysis(tree, data, options);
  const auto t1 = Clock::now();
  sylvara::LeaveOneOutRequest request;
  request.studies = !speciesOnly;
  request.threads = threads;
  const sylvara::LeaveOneOut refits = sylvara::leaveOneOut(tree, data, full, options, {}, request);
  const auto t2 = Clock::now();
  for (int a = 3; a + 1 < argc; ++a) {
    if (std::string(argv[a]) == "--rows") {
      std::FILE* out = std::fopen(argv[a + 1], "w");
      if (out == nullptr) {
        std::fprintf(stderr, "leave_one_out: cannot write %s\n", argv[a + 1]);
        return 1;
      }
      for (const sylvara::LeftOut& r : refits.species) {
        std::fprintf(out, "%s %.17g %.17g %d\n", r.name.c_str(), r.estimate, r.sigma2Phylogeny,
                     r.evaluations);
      }
      std::fclose(out);
    }
  }
  std::size_t failed = 0;
  long evaluations = 0;
  for (const sylvara::LeftOut& r : refits.species) {
    failed += r.estimable ? 0 : 1;
    evaluations += r.evaluations;
  }
  std::printf(
      "k %zu species %zu threads %u full fit %.3f s (%d evaluations); %zu species "
      "refits %.1f s, %.1f evaluations each, %zu not estimable; peak %.1f MB\n",
      data.effects.size(), refits.species.size(), threads,
      std::chrono::duration<double>(t1 - t0).count(), full.iterations, refits.species.size(),
      std::chrono::duration<double>(t2 - t1).count(),
      static_cast<double>(evaluations) / static_cast<double>(refits.species.size()), failed,
      bench::peakMiB());
  return 0;
}
