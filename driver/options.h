#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/effect_columns.h"
#include "driver/tree_selection.h"
#include "outputs/format/console.h"

namespace sylvara {

/// What the command line asks for.
struct Options {
  bool help = false;
  bool version = false;
  std::optional<Charset> charset;  // empty: chosen from the terminal and locale
  bool noWait = false;
  bool noReport = false;
  bool dense = false;           // sections B and D always through the dense covariance
  int threads = 0;              // bound on the threads of trees and factorisations; 0: every core
  bool drawLargeTrees = false;  // draw the tree even past kLargestUsefulDrawing
  bool multilevel = false;      // section D: the phylogenetic multilevel model of every record
  bool ml = false;              // section D by maximum likelihood instead of REML
  bool tTest = false;           // --test t: section D's coefficients on t, Q_M as F
  std::string dfs;              // --dfs: "residual" or "contain"; empty when not given
  std::vector<std::string> levels;      // --levels: section D's levels by name; empty: automatic
  std::string evolution;                // --evolution: BM, lambda, kappa, delta or OU; empty: BM
  bool lambdaAboveOne = false;          // --lambda-above-one: λ up to the tree's largest
  std::vector<std::string> moderators;  // --mods: section D's moderator columns
  std::vector<std::string> factors;     // --factors: of those, the categorical ones
  std::vector<std::string> scaleMods;   // --scale-mods: of section D's observation variance
  std::string yearColumn;               // --year: the column of the time-lag test
  bool dropMissing = false;             // leave out records missing a moderator
  bool biasTests = false;               // tests of publication bias in sections A and D
  bool sensitivity = false;             // section D's leave-one-out refits, Cook's distance
  std::size_t cladeSize = 0;            // --clade-size: also leave out clades this large
  bool allSubsets = false;              // section D's fits of every subset of the moderators
  std::size_t maxTerms = 0;             // --max-terms: most terms of one of them; 0: no bound
  std::optional<double> rho;            // --rho: section D's sampling errors correlated within
  std::string rhoCluster;               //   the clusters of this column (empty: the study's)
  std::string sharedControl;            // --shared-control: the shared-control code column
  std::string controlVariance;          //   and the covariance it brings (--control-variance)
  std::string vcovFile;                 // --vcov: section D's sampling covariance blocks
  std::string robust;                   // --robust: "CR1" or "CR2"; empty when not given
  std::string clusterColumn;            // --cluster: its clusters' column (empty: the study's)
  bool quiet = false;                   // --quiet: no progress on standard error
  double memoryLimit = 0.0;             // --memory-limit in bytes; 0: the machine's available
  std::string jsonFile;
  std::string csvFile;
  std::string plotFile;
  std::string plotTitle;               // --title: of the forest and funnel plots
  std::string funnelFile;              // --funnel: section D's funnel plot
  std::string orchardFile;             // --orchard: section D's orchard plot
  std::optional<TreeSelection> trees;  // empty: the first tree only, as a file of one tree
  EffectRequest effects;               // --measure and its columns: effects computed, not read
  std::vector<std::string> files;      // arguments that are not options
};

/// The outcome of reading the command line: options, or a usage error to report (exit 2).
struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line is valid
};

/// Reads the arguments after the program name. "--" ends the options. An empty file name for
/// an output, an output given twice, or a number of file names other than none or two, is a
/// usage error; the first error in the order of the arguments is the one reported.
ParsedOptions parseOptions(const std::vector<std::string>& arguments);

/// The --help text: usage, options and the two input formats.
std::string usageText();

/// The README's table of the options (Markdown, one row per option of --help, in its order).
std::string optionTableMarkdown();

}  // namespace sylvara
