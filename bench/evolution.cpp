// Section D's fit under each model of evolution, timed in this process:
//   evolution TREE_FILE DATA_FILE [--intervals]
//
// Reads the tree and the effect-size file (with a header: species, yi, vi, study) as the
// program does, fits Brownian motion (REML; the variances' profile intervals only with
// --intervals), then for lambda, kappa, delta and OU the whole evolution fit: θ's profile, its
// maximum and interval, and the final fit at θ̂. Prints per model θ̂, its interval, the profile's
// fits and the seconds, and the peak resident memory. bench/evolution.sh runs it on the
// Moura et al. fixture.

#include <cstdio>

#include "bench_harness.h"
#include "driver/section_d.h"
#include "driver/study_table.h"
#include "multilevel/evolution_fit.h"
#include "phylogeny/nexus_reader.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: evolution TREE_FILE DATA_FILE [--intervals]\n");
    return 2;
  }
  using bench::Clock;
  const sylvara::PhyloTree tree = sylvara::readTreeFile(argv[1]).tree;
  const sylvara::StudyTable table = sylvara::readStudyTable(argv[2]);
  const sylvara::MultilevelData data = sylvara::multilevelData(tree, table, argv[2]);
  sylvara::MultilevelOptions options;
  options.intervals = bench::hasFlag(argc, argv, "--intervals", 3);
  options.phylogenyTest = false;
  const auto t0 = Clock::now();
  const sylvara::MultilevelResult brownian = sylvara::multilevelMetaAnalysis(tree, data, options);
  std::printf("k %zu BM fit %.3f s logLik %.6f\n", data.effects.size(), bench::secondsSince(t0),
              brownian.logLik);
  for (const char* model : {"lambda", "kappa", "delta", "OU"}) {
    const auto start = Clock::now();
    const sylvara::EvolutionOutcome fit = sylvara::fitEvolution(
        tree, data, options, sylvara::evolutionRequest(model, false), brownian);
    const double seconds = bench::secondsSince(start);
    const sylvara::EvolutionSummary& e = *fit.result.evolution;
    if (e.identified) {
      std::printf("%-6s %.6g (%.6g, %.6g) logLik %.6f: %d fits, %.3f s\n", model, *e.estimate,
                  *e.ciLower, *e.ciUpper, fit.result.logLik, e.evaluations, seconds);
    } else {
      std::printf("%-6s not identified: %d fits, %.3f s\n", model, e.evaluations, seconds);
    }
  }
  std::printf("peak %.1f MB\n", bench::peakMiB());
  return 0;
}
