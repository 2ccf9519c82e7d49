#include "driver/section_d_moderators.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/quoted_text.h"
#include "meta/moderators.h"
#include "phylogeny/group_subtrees.h"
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

// "--mods: "x" is named twice", or empty when every name of the option differs.
std::string repeatedNames(const char* option, const std::vector<std::string>& names) {
  std::vector<std::string> twice;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto first = std::find(names.begin(), names.end(), names[i]);
    const bool repeated = static_cast<std::size_t>(first - names.begin()) < i;
    if (repeated && std::find(twice.begin(), twice.end(), names[i]) == twice.end()) {
      twice.push_back(names[i]);
    }
  }
  if (twice.empty()) {
    return std::string();
  }
  return std::string(option) + ": " + nameList(twice) + (twice.size() == 1 ? " is" : " are") +
         " named twice";
}

// Why a value written as a decimal number is none: it lies beyond the range of numbers.
std::string notANumber(const std::string& text) {
  const bool decimal =
      !text.empty() && text.find_first_not_of("0123456789+-.eE") == std::string::npos;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (!decimal || end != text.c_str() + text.size()) {
    return quotedText(text);
  }
  return quotedText(text) +
         (std::isinf(value) ? " (too large for a number)" : " (too close to 0 for a number)");
}

// A --mods column of numbers with a few values that are not, which would make it categorical
// with a level per value: at least 80% of its values that are not missing are numbers, or all
// but three at most, and the numbers outnumber the others. An InputError listing them, unless
// --factors names the column.
void checkNumbersWithSlips(const StudyTable& table, const std::string& name,
                           const std::string& dataFile) {
  const std::vector<std::string>& values = table.otherFields[columnIndex(table, name)];
  std::size_t numbers = 0;
  std::vector<std::size_t> others;
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (missingModeratorValue(values[r])) {
      continue;
    }
    if (numericModeratorValue(values[r])) {
      ++numbers;
    } else {
      others.push_back(r);
    }
  }
  const std::size_t present = numbers + others.size();
  const bool slips = !others.empty() && numbers > others.size() &&
                     (5 * numbers >= 4 * present || others.size() <= 3);
  if (!slips) {
    return;
  }
  std::string list;
  for (std::size_t i = 0; i < others.size() && i < kLinesListed; ++i) {
    list += (i == 0 ? "line " : ", line ") + std::to_string(table.lines[others[i]]) + " " +
            notANumber(values[others[i]]);
  }
  if (others.size() > kLinesListed) {
    list += " and " + std::to_string(others.size() - kLinesListed) + " more";
  }
  throw InputError(dataFile + ", column " + quotedText(name) + ": " +
                   std::to_string(others.size()) + " of its " + std::to_string(present) +
                   " values " + (others.size() == 1 ? "is not a number" : "are not numbers") +
                   " beside " + std::to_string(numbers) + " numbers (" + list +
                   "); correct them, write NA or nothing for a missing value, or give --factors " +
                   name + " to read the column as categorical");
}

// A --scale-mods column not in --factors enters as numbers: an InputError naming the column
// and the first line whose value is not one.
void checkScaleNumbers(const StudyTable& table, const ModeratorRequest& request,
                       const std::string& dataFile) {
  for (const std::string& name : request.scale) {
    if (std::find(request.factors.begin(), request.factors.end(), name) != request.factors.end()) {
      continue;
    }
    const std::vector<std::string>& values = table.otherFields[columnIndex(table, name)];
    for (std::size_t r = 0; r < values.size(); ++r) {
      if (!missingModeratorValue(values[r]) && !numericModeratorValue(values[r])) {
        throw InputError(dataFile + " line " + std::to_string(table.lines[r]) + " (record " +
                         std::to_string(r + 1) + "), column " + quotedText(name) +
                         ": the scale moderator's value " + notANumber(values[r]) +
                         " is not a number; correct it, or give --factors " + name +
                         " to read the column as categorical");
      }
    }
  }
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
  for (const auto& [option, names] : {std::make_pair("--mods", &request.moderators),
                                      std::make_pair("--factors", &request.factors),
                                      std::make_pair("--scale-mods", &request.scale)}) {
    const std::string repeated = repeatedNames(option, *names);
    if (!repeated.empty()) {
      throw InputError(repeated);
    }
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
  named.insert(named.end(), request.scale.begin(), request.scale.end());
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
            request.moderators.end() &&
        std::find(request.scale.begin(), request.scale.end(), name) == request.scale.end()) {
      stray.push_back(name);
    }
  }
  if (!stray.empty()) {
    throw InputError("--factors names " + nameList(stray) +
                     (request.scale.empty() ? ", which --mods does not name"
                                            : ", which neither --mods nor --scale-mods names"));
  }
  checkScaleNumbers(table, request, dataFile);
  for (const std::string& name : request.moderators) {
    if (std::find(request.factors.begin(), request.factors.end(), name) == request.factors.end()) {
      checkNumbersWithSlips(table, name, dataFile);
    }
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
  for (const std::string& name : request.scale) {
    if (std::find(named.begin(), named.end(), name) == named.end()) {
      named.push_back(name);
    }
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
  d.structure.sampling = keptRows(data.structure.sampling, kept);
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
  if (!request.scale.empty()) {
    ModeratorRequest scale;
    scale.moderators = request.scale;
    scale.factors = request.factors;
    MultilevelData single = d;
    single.groupLabels.resize(1);  // the group code belongs to the location, not the scale
    try {
      d.scale = moderatorDesign(moderatorColumns(table, single, scale), d.effects.size());
    } catch (const InputError& e) {
      throw InputError(dataFile + ": section D's scale moderators: " + e.what());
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
