#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>

#include "driver/progress_line.h"
#include "driver/section_d_moderators.h"
#include "driver/study_table.h"
#include "driver/tree_selection.h"
#include "meta/analysis_result.h"
#include "multilevel/multilevel_analysis.h"
#include "outputs/sample_results.h"
#include "phylogeny/tree_stream.h"
#include "tree_class/phylo_tree.h"
#include "zudoz_arav/phylogenetic_analysis.h"

namespace sylvara {

class SampleCollector;

/// How section E runs its trees.
struct SampleRunOptions {
  PhylogeneticOptions phylogenetic;
  std::optional<MultilevelOptions> multilevel;  // section D on every tree, with --multilevel
  ModeratorRequest moderators;                  // and its moderators (--mods ...)
  SampleSettings settings;
  std::size_t threads = 1;              // threads to use in all
  bool json = false;                    // render every tree's figures for the JSON file
  bool csv = false;                     // and for the CSV file
  ProgressLine* progress = nullptr;     // counts the trees done, or none
  std::vector<std::string> groupOrder;  // section D's groups in section A's order
  std::string figureOptions;            // the run's figureOptions, for the fingerprint
};

/// A run over several trees of one file (--trees). The file is read through once before
/// anything is computed, to count its trees and find faults in its statements; then tree 1
/// (whose tip order orders section A, so that every slice of the file has the same section A)
/// and the first chosen tree are read, and every other chosen tree streams through the
/// analysis one at a time per thread.
class TreeSample {
 public:
  /// Counts and checks the trees of `path`. Throws InputError naming the file when it holds
  /// fewer trees than `selection` asks for, and what TreeStream, parseTreeText and the tip-set
  /// check throw for the trees read.
  TreeSample(const std::string& path, const TreeSelection& selection);

  /// Number of trees chosen.
  std::size_t chosen() const { return last_ - first_ + 1; }
  /// 1-based position of the first chosen tree.
  std::size_t firstPosition() const { return first_; }

  /// The first chosen tree as read, with its notices (once).
  TreeFile takeFirstChosen();

  /// Reads the effect-size file as readStudyTable does, in one reading whose bytes the
  /// fingerprint digests, and attaches its studies to tree 1, whose tip order section A uses;
  /// the first chosen tree's studies are attached by the caller as for a run of one tree.
  /// Throws what readStudyTable throws.
  StudyTable readStudies(const std::string& dataFile, const RawTableTransform& computed = nullptr);

  /// Takes section D's sampling covariance and robust clusters as the run read them into `table`
  /// (a copy of readStudies's), for every tree's fit.
  void useSectionDInputs(const StudyTable& table);
  const PhyloTree& sectionATree() const { return tree1_; }

  /// Section E: the first chosen tree's `firstOutcome`, then every other chosen tree through
  /// sections B and C as a run of that tree alone computes them, pooled. `sectionA` is the
  /// run's section A. Figures do not depend on options.threads. The settings of the result
  /// carry the fingerprint: the digests of the whole tree file and effect-size file and
  /// options.figureOptions. Throws what reading, parsing
  /// and analysing a tree throws, for the first failing tree in file order, its messages
  /// naming the tree.
  SampleResults run(const TreeOutcome& firstOutcome, const AnalysisResult& sectionA,
                    const SampleRunOptions& options);

  /// The notices of the trees run after the first: for each kind, the first tree's, with the
  /// number of other trees that gave one of that kind.
  std::vector<std::pair<std::string, std::string>> notices() const;

 private:
  void checkTipSet(const PhyloTree& tree, std::size_t position) const;
  TreeOutcome analyse(const TreeText& text, const FitSummary& traditional,
                      const SampleRunOptions& options) const;
  void take(SampleCollector& collector, const TreeOutcome& outcome);
  double bytesPerTree(const AnalysisResult& sectionA, const TreeOutcome& first, bool denseB) const;
  std::size_t workerCount(const AnalysisResult& sectionA, const TreeOutcome& first,
                          const SampleRunOptions& options, std::size_t remaining);

  std::string path_;
  std::string treeDigest_;  // SHA-256 of the whole tree file
  std::string dataDigest_;  // and of the effect-size file
  std::size_t first_;
  std::size_t last_;
  std::unique_ptr<TreeStream> stream_;  // positioned after the first chosen tree
  PhyloTree tree1_;
  TreeFile firstChosen_;
  struct NoticeKind {
    std::string error;
    std::string action;
    std::size_t more = 0;
  };
  std::vector<NoticeKind> notices_;
  std::unordered_set<std::string> tips_;  // tree 1's tip names
  StudyTable table_;
  std::string dataFile_;
};

}  // namespace sylvara
