#include "driver/section_d_moderators.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/errors.h"
#include "meta/moderators.h"
#include "phylogeny/group_subtrees.h"
#include "phylogeny/quoted_text.h"
#include "phylogeny/tree_queries.h"

namespace sylvara {

namespace {

// At most this many lines are listed in a message about missing values.
constexpr std::size_t kLinesListed = 10;

std::string nameList(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += (i == 0 ? "" : ", ") + quotedText(names[i]);
  }
  return list;
}

// The column of `table.otherFields` named `name`, or otherColumns.size().
std::size_t columnIndex(const StudyTable& table, const std::string& name) {
  const auto it = std::find(table.otherColumns.begin(), table.otherColumns.end(), name);
  return static_cast<std::size_t>(it - table.otherColumns.begin());
}

std::string lineList(const StudyTable& table, const std::vector<std::size_t>& records) {
  std::string list;
  for (std::size_t i = 0; i < records.size() && i < kLinesListed; ++i) {
    list += (i == 0 ? "" : ", ") + std::to_string(table.lines[records[i]]);
  }
  if (records.size() > kLinesListed) {
    list += ", ...";
  }
  return list;
}

}  // namespace

bool missingModeratorValue(const std::string& text) {
  return text.empty() ||
         (text.size() == 2 && std::toupper(static_cast<unsigned char>(text[0])) == 'N' &&
          std::toupper(static_cast<unsigned char>(text[1])) == 'A');
}

void checkModeratorRequest(const StudyTable& table, const ModeratorRequest& request,
                           const std::string& dataFile) {
  if (!request.any() && request.factors.empty()) {
    return;
  }
  if (!table.header) {
    throw InputError(dataFile +
                     ": --mods and --year name columns of a header line, and the file has none");
  }
  std::vector<std::string> unknown;
  std::vector<std::string> named = request.moderators;
  if (!request.year.empty()) {
    named.push_back(request.year);
  }
  for (const std::string& name : named) {
    if (columnIndex(table, name) == table.otherColumns.size()) {
      unknown.push_back(name);
    }
  }
  if (!unknown.empty()) {
    throw InputError(
        dataFile + ": no column " + nameList(unknown) +
        " beside those read for the analysis; its header offers " +
        (table.otherColumns.empty() ? std::string("none") : nameList(table.otherColumns)));
  }
  std::vector<std::string> stray;
  for (const std::string& name : request.factors) {
    if (std::find(request.moderators.begin(), request.moderators.end(), name) ==
        request.moderators.end()) {
      stray.push_back(name);
    }
  }
  if (!stray.empty()) {
    throw InputError("--factors names " + nameList(stray) + ", which --mods does not name");
  }
  if (!request.year.empty()) {
    const std::vector<std::string>& values = table.otherFields[columnIndex(table, request.year)];
    for (std::size_t r = 0; r < values.size(); ++r) {
      if (!missingModeratorValue(values[r]) && !numericModeratorValue(values[r])) {
        throw InputError(dataFile + " line " + std::to_string(table.lines[r]) + " (record " +
                         std::to_string(r + 1) + "), column " + quotedText(request.year) +
                         ": the year " + quotedText(values[r]) + " is not a number");
      }
    }
  }
}

namespace {

// The columns whose values every kept record needs: --mods, and --year beside them.
std::vector<std::string> neededColumns(const ModeratorRequest& request) {
  std::vector<std::string> named = request.moderators;
  if (!request.year.empty() && std::find(named.begin(), named.end(), request.year) == named.end()) {
    named.push_back(request.year);
  }
  return named;
}

// Per effect, whether it keeps a value of every needed column; an InputError listing the lines
// of the others unless they may be dropped.
std::vector<bool> recordsKept(const StudyTable& table, const MultilevelData& data,
                              const ModeratorRequest& request, const std::string& dataFile,
                              std::size_t* dropped) {
  const std::size_t k = data.effects.size();
  std::vector<bool> keep(k, true);
  std::vector<std::string> missingIn;
  std::vector<std::size_t> missingRecords;
  for (const std::string& name : neededColumns(request)) {
    const std::vector<std::string>& values = table.otherFields[columnIndex(table, name)];
    bool some = false;
    for (std::size_t i = 0; i < k; ++i) {
      if (missingModeratorValue(values[data.records[i]])) {
        some = true;
        if (keep[i]) {
          missingRecords.push_back(data.records[i]);
        }
        keep[i] = false;
      }
    }
    if (some) {
      missingIn.push_back(name);
    }
  }
  std::sort(missingRecords.begin(), missingRecords.end());
  if (!missingRecords.empty() && !request.dropMissing) {
    throw InputError(dataFile + ": " + std::to_string(missingRecords.size()) +
                     (missingRecords.size() == 1 ? " record lacks" : " records lack") +
                     " a value of " + nameList(missingIn) + " (line" +
                     (missingRecords.size() == 1 ? " " : "s ") + lineList(table, missingRecords) +
                     "); fill them in, or give --drop-missing to leave those records out of "
                     "section D");
  }
  *dropped = missingRecords.size();
  return keep;
}

// The kept effects into out.kept, and out.phylogeny pruned of the species left without one;
// returns each old tip's index in the pruned tree.
std::vector<std::size_t> pruneToKept(const PhyloTree& phylogeny, const MultilevelData& data,
                                     const std::vector<bool>& keep, const std::string& dataFile,
                                     ModeratedData& out) {
  const std::size_t tips = tipNames(phylogeny).size();
  std::vector<bool> tipKept(tips, false);
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) {
      tipKept[data.structure.species[i]] = true;
      out.kept.push_back(i);
    }
  }
  if (out.kept.size() < 2) {
    throw InputError(dataFile +
                     ": section D needs at least two records with every moderator, "
                     "and " +
                     std::to_string(out.kept.size()) + " remain");
  }
  std::vector<std::size_t> newTip(tips, 0);
  std::size_t next = 0;
  for (std::size_t s = 0; s < tips; ++s) {
    newTip[s] = next;
    next += tipKept[s] ? 1 : 0;
  }
  out.phylogeny = next == tips ? phylogeny : pruneToTips(phylogeny, tipKept).tree;
  return newTip;
}

// The kept effects of `data`, their species, studies and groups numbered afresh in order of
// first appearance.
MultilevelData keptEffects(const MultilevelData& data, const std::vector<std::size_t>& kept,
                           const std::vector<std::size_t>& newTip) {
  MultilevelData d;
  std::vector<std::size_t> studyCode(data.structure.studyCount, kNoStudy);
  std::vector<std::size_t> groupCode(data.groupLabels.size(), static_cast<std::size_t>(-1));
  for (std::size_t i : kept) {
    d.records.push_back(data.records[i]);
    d.effects.push_back(data.effects[i]);
    d.structure.species.push_back(newTip[data.structure.species[i]]);
    d.structure.variances.push_back(data.structure.variances[i]);
    std::size_t study = data.structure.study[i];
    if (study != kNoStudy) {
      if (studyCode[study] == kNoStudy) {
        studyCode[study] = d.structure.studyCount++;
      }
      study = studyCode[study];
    }
    d.structure.study.push_back(study);
    std::size_t& group = groupCode[data.group[i]];
    if (group == static_cast<std::size_t>(-1)) {
      group = d.groupLabels.size();
      d.groupLabels.push_back(data.groupLabels[data.group[i]]);
    }
    d.group.push_back(group);
  }
  return d;
}

// The --mods columns over the effects of `d`, and the group code beside them when it varies.
std::vector<ModeratorColumn> moderatorColumns(const StudyTable& table, const MultilevelData& d,
                                              const ModeratorRequest& request) {
  std::vector<ModeratorColumn> columns;
  for (const std::string& name : request.moderators) {
    ModeratorColumn column;
    column.name = name;
    column.categorical =
        std::find(request.factors.begin(), request.factors.end(), name) != request.factors.end();
    const std::vector<std::string>& values = table.otherFields[columnIndex(table, name)];
    for (std::size_t r : d.records) {
      column.values.push_back(values[r]);
    }
    columns.push_back(std::move(column));
  }
  if (!request.moderators.empty() && d.groupLabels.size() > 1) {
    ModeratorColumn column;
    column.name = "group";
    column.categorical = true;
    for (std::size_t g : d.group) {
      column.values.push_back(d.groupLabels[g]);
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

}  // namespace

ModeratedData moderatedData(const PhyloTree& phylogeny, const StudyTable& table,
                            MultilevelData data, const ModeratorRequest& request,
                            const std::string& dataFile) {
  ModeratedData out;
  const std::vector<bool> keep = recordsKept(table, data, request, dataFile, &out.dropped);
  const std::vector<std::size_t> newTip = pruneToKept(phylogeny, data, keep, dataFile, out);
  out.data = keptEffects(data, out.kept, newTip);
  MultilevelData& d = out.data;
  const std::vector<ModeratorColumn> columns = moderatorColumns(table, d, request);
  if (!columns.empty()) {
    try {
      d.moderators = moderatorDesign(columns, d.effects.size());
    } catch (const InputError& e) {
      throw InputError(dataFile + ": section D: " + e.what());
    }
  }
  if (!request.year.empty()) {
    const std::vector<std::string>& values = table.otherFields[columnIndex(table, request.year)];
    for (std::size_t r : d.records) {
      out.year.push_back(std::strtod(values[r].c_str(), nullptr));
    }
  }
  return out;
}

}  // namespace sylvara
