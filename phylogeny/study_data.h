#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tree_class/phylo_tree.h"

namespace sylvara {

/// What attaching the studies found that does not stop the run.
struct AttachReport {
  struct Record {
    std::size_t number;  // 1-based record number in the data file
    std::string species;
  };
  struct Repeated {
    std::string species;
    std::size_t records;  // how many records name it
  };
  std::string dataFileName;
  std::vector<Record> unmatchedRecords;   // records whose species is no tip, in file order
  std::vector<Repeated> repeatedSpecies;  // species of several records, in order of first record

  /// (error text, action text) pairs for the driver to print as notices without exit:
  /// unmatched records ("Records ignored") and repeated species ("Used the last record").
  std::vector<std::pair<std::string, std::string>> notices() const;
};

/// Stores each record's effect size, variance and group code on the tip of its species
/// (extraValue becomes -1.0); when a species has several records the last one wins. The four
/// lists are parallel, in file order. Throws InputError naming the data file when tips have no
/// record (listing them, each with a hint when a record's species differs from it only in
/// Unicode normalisation, or in quotes, blanks, underscores or letter case) or when fewer than two
/// studies could be attached; the tree is unchanged then. Records of species that are not tips are
/// reported in the result, not fatal.
AttachReport attachStudyData(PhyloTree& tree, const std::vector<std::string>& names,
                             const std::vector<double>& effectSizes,
                             const std::vector<std::int32_t>& groupCodes,
                             const std::vector<double>& variances, const std::string& dataFileName);

/// The tips' effect sizes in tip order.
std::vector<double> tipEffectSizes(const PhyloTree& tree);
/// The tips' sampling variances in tip order.
std::vector<double> tipVariances(const PhyloTree& tree);
/// The tips' group codes as decimal text ("-3", "12") in tip order, entry 0 for the first tip.
std::vector<std::string> tipGroupLabels(const PhyloTree& tree);

}  // namespace sylvara
