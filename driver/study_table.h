#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // The notice of effects computed from raw statistics (cells corrected); empty for none.
  std::string effectsNotice;
};

/// A file with a header as fields, no column read for its meaning: the header's names and
/// each record's fields as written, with the line each record starts on.
struct RawTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> records;
  std::vector<long> lines;
  long headerLine = 0;
};

/// Adds columns to a file's fields before they are read; returns a notice for the run, or "".
using RawTableTransform = std::function<std::string(RawTable&)>;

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
/// With `computed`, the file needs a header, and its fields pass through `computed` (which adds
/// the effect and variance columns) before they are read; its notice becomes effectsNotice.
StudyTable readStudyTable(const std::string& path, const RawTableTransform& computed = nullptr);

/// The same from text already in memory; `fileName` is used in messages.
StudyTable parseStudyTable(const std::string& text, const std::string& fileName,
                           const RawTableTransform& computed = nullptr);

/// The text of a file with a header as readStudyTable finds, splits and unquotes it (R's row
/// names left out). Throws InputError as readStudyTable does for its layout, for a file
/// without a header, and for a record whose number of fields is not the header's.
RawTable parseRawTable(const std::string& text, const std::string& fileName);

/// The text of the file at `path`; throws InputError "Could not open: <path>" when it cannot
/// be read.
std::string readTextFile(const std::string& path);

}  // namespace sylvara
