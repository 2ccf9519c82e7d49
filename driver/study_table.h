#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "meta/sampling_covariance.h"

namespace sylvara {

/// The effect-size file: one entry per record, in file order.
struct StudyTable {
  std::vector<std::string> speciesNames;
  std::vector<double> effectSizes;
  std::vector<double> variances;
  std::vector<std::int32_t> groupCodes;  // 1 for every record when a header names no group
  std::vector<std::string> studyCodes;   // empty unless a header names a study column
  std::vector<long> lines;               // the line each record starts on
  // With a header, the columns it names that are none of the above (moderators), in file
  // order: their header texts and, per column, each record's field as written.
  std::vector<std::string> otherColumns;
  std::vector<std::vector<std::string>> otherFields;
  bool header = false;          // the file began with a header line
  bool studies = false;         // the header names a study column
  SamplingCovariance sampling;  // section D's V over the records (row r: record r)
  // Section D's robust clusters: per record, its index in robustClusterNames; empty without
  // --robust.
  std::vector<std::size_t> robustCluster;
  std::vector<std::string> robustClusterNames;
  std::string robustClusterColumn;
};

/// True when the file-status query on the path succeeds (a directory counts as existing).
bool fileExists(const std::string& path);

/// Reads the effect-size file. Without a header: whitespace-separated records of four fields,
/// species, effect size, sampling variance, group code (an integer literal: decimal,
/// 0x hexadecimal or 0 octal, 32-bit signed), line structure carrying no meaning. With a
/// header (a first line of at least two fields none of which after the first is a number):
/// one record a line, its fields separated by commas when the header holds one, by tabs when
/// the header and the first record hold one, or else by blanks and tabs; a field in double
/// quotes may hold separators, line breaks and quotes ("", and \" beside tabs and blanks); a
/// header one field shorter than every record leaves out R's row names; columns named `species`,
/// `effect` or `yi`, `variance` or `vi` (required), `group`, `study` (optional), in any order
/// and letter case, other columns kept by name (a name given twice is an error; empty names
/// are not compared). Throws InputError naming the file, line, record,
/// column and text for any malformed header or record, for UTF-16 text, a header between
/// semicolons and comma-separated records without a header (lines of empty fields between
/// commas are skipped like blank lines), and "Could not open: <path>" for a file that exists
/// but cannot be read.
StudyTable readStudyTable(const std::string& path);

/// The same from text already in memory; `fileName` is used in messages.
StudyTable parseStudyTable(const std::string& text, const std::string& fileName);

}  // namespace sylvara
