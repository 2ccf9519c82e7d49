#include "phylogeny/study_data.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>
#include <unordered_map>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "phylogeny/tree_queries.h"
#include "phylogeny/unicode_form.h"

namespace sylvara {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kListed = 10;

// "a, b, c" for the first ten items, then " and N more".
template <typename Items, typename Describe>
std::string listed(const Items& items, Describe describe) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < kListed; ++i) {
    text += (i == 0 ? "" : ", ") + describe(items[i]);
  }
  if (items.size() > kListed) {
    text += " and " + std::to_string(items.size() - kListed) + " more";
  }
  return text;
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A name without quotes, blanks and underscores, in lower case: two names that differ only in
// those are probably one species written two ways.
std::string looseName(const std::string& name) {
  std::string loose;
  for (char c : name) {
    if (c != '\'' && c != '"' && c != '_' && c != ' ' && c != '\t') {
      loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return loose;
}

template <typename Field>
std::vector<double> tipColumn(const PhyloTree& tree, Field field) {
  std::vector<PhyloTree::const_pre_order_iterator> tips = tipPositions(tree);
  std::vector<double> column(tips.size());
  for (std::size_t i = 0; i < tips.size(); ++i) {
    column[i] = field(*tips[i]);
  }
  return column;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> AttachReport::notices() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!unmatchedRecords.empty()) {
    out.emplace_back(
        dataFileName + ": " +
            counted(unmatchedRecords.size(), "record names a species that is not a tip of the tree",
                    "records name species that are not tips of the tree") +
            ": " +
            listed(unmatchedRecords,
                   [](const Record& r) {
                     return quotedText(r.species) + " (record " + std::to_string(r.number) + ")";
                   }),
        "Records ignored");
  }
  if (!repeatedSpecies.empty()) {
    out.emplace_back(
        dataFileName + ": " + counted(repeatedSpecies.size(), "species has", "species have") +
            " several records: " +
            listed(repeatedSpecies,
                   [](const Repeated& r) {
                     return quotedText(r.species) + " (" + std::to_string(r.records) + " records)";
                   }),
        "Used the last record");
  }
  return out;
}

// Records are matched through a hash map from name to tip, so attaching is linear in records
// plus tips. Tips that share a name (possible only in trees built by hand) are chained and all
// receive the record, as a comparison with every tip would give.
AttachReport attachStudyData(PhyloTree& tree, const std::vector<std::string>& names,
                             const std::vector<double>& effectSizes,
                             const std::vector<std::int32_t>& groupCodes,
                             const std::vector<double>& variances,
                             const std::string& dataFileName) {
  assert(names.size() == effectSizes.size() && names.size() == groupCodes.size() &&
         names.size() == variances.size() && "the study lists are parallel");
  std::vector<PhyloTree::pre_order_iterator> tips = tipPositions(tree);
  std::unordered_map<std::string, std::size_t> firstTip;
  firstTip.reserve(tips.size());
  std::vector<std::size_t> nextSameName(tips.size(), kNone);
  std::vector<std::size_t> lastSameName(tips.size(), kNone);
  for (std::size_t i = 0; i < tips.size(); ++i) {
    auto inserted = firstTip.emplace(tips[i]->name, i);
    std::size_t first = inserted.first->second;
    if (!inserted.second) {
      nextSameName[lastSameName[first]] = i;
    }
    lastSameName[first] = i;
  }

  AttachReport report;
  report.dataFileName = dataFileName;
  std::vector<std::size_t> chosen(tips.size(), kNone);   // the record each tip takes
  std::vector<std::size_t> records(tips.size(), 0);      // records per name, at its first tip
  std::vector<std::size_t> firstRecord(tips.size(), 0);  // per name, at its first tip
  std::vector<std::size_t> repeatedAt;                   // first tips of repeated names
  for (std::size_t r = 0; r < names.size(); ++r) {
    auto found = firstTip.find(names[r]);
    if (found == firstTip.end()) {
      report.unmatchedRecords.push_back({r + 1, names[r]});
      continue;
    }
    std::size_t first = found->second;
    if (++records[first] == 1) {
      firstRecord[first] = r;
    } else if (records[first] == 2) {
      repeatedAt.push_back(first);
    }
    for (std::size_t t = first; t != kNone; t = nextSameName[t]) {
      chosen[t] = r;
    }
  }
  // Listed in file order of their first records, not of the record that made them repeated.
  std::sort(repeatedAt.begin(), repeatedAt.end(), [&firstRecord](std::size_t a, std::size_t b) {
    return firstRecord[a] < firstRecord[b];
  });
  for (std::size_t first : repeatedAt) {
    report.repeatedSpecies.push_back({tips[first]->name, records[first]});
  }

  std::vector<std::string> missing;
  for (std::size_t t = 0; t < tips.size(); ++t) {
    if (chosen[t] == kNone) {
      missing.push_back(tips[t]->name);
    }
  }
  if (!missing.empty()) {
    // Hints only; nothing is matched on them. Names are compared in NFC, so that a record that
    // differs only in its Unicode normalisation is named as such, and one that differs in
    // case as well still gets its suggestion.
    std::unordered_map<std::string, std::string> composedRecords;
    std::unordered_map<std::string, std::string> looseRecords;
    for (const AttachReport::Record& r : report.unmatchedRecords) {
      const std::string composed = nfcForm(r.species);
      composedRecords.emplace(composed, r.species);
      looseRecords.emplace(looseName(composed), r.species);
    }
    auto withHint = [&](const std::string& tip) {
      const std::string composed = nfcForm(tip);
      auto same = composedRecords.find(composed);
      if (same != composedRecords.end()) {
        return quotedText(tip) + " (the record " + quotedText(same->second) +
               " differs only in its Unicode normalisation: the same letters, encoded "
               "differently; save both files in one form, such as NFC)";
      }
      auto hint = looseRecords.find(looseName(composed));
      return quotedText(tip) + (hint == looseRecords.end()
                                    ? ""
                                    : " (did you mean " + quotedText(hint->second) + "?)");
    };
    throw InputError(dataFileName + ": " +
                     counted(missing.size(), "tip of the tree has", "tips of the tree have") +
                     " no record: " + listed(missing, withHint));
  }
  if (tips.size() < 2) {
    throw InputError(dataFileName + ": a meta-analysis needs at least two studies, but only " +
                     counted(tips.size(), "study", "studies") + " could be attached to the tree");
  }

  for (std::size_t t = 0; t < tips.size(); ++t) {
    TreeNode& tip = *tips[t];
    std::size_t r = chosen[t];
    tip.effectSize = effectSizes[r];
    tip.groupCode = groupCodes[r];
    tip.variance = variances[r];
    tip.extraValue = -1.0;
  }
  return report;
}

std::vector<double> tipEffectSizes(const PhyloTree& tree) {
  return tipColumn(tree, [](const TreeNode& tip) { return tip.effectSize; });
}

std::vector<double> tipVariances(const PhyloTree& tree) {
  return tipColumn(tree, [](const TreeNode& tip) { return tip.variance; });
}

std::vector<std::string> tipGroupLabels(const PhyloTree& tree) {
  std::vector<std::string> labels;
  for (const TreeNode& node : tree) {
    if (!node.isInternal) {
      labels.push_back(std::to_string(node.groupCode));
    }
  }
  return labels;
}

}  // namespace sylvara
