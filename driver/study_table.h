#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sylvara {

/// The effect-size file: one entry per record, in file order.
struct StudyTable {
  std::vector<std::string> speciesNames;
  std::vector<double> effectSizes;
  std::vector<double> variances;
  std::vector<std::int32_t> groupCodes;
};

/// True when the file-status query on the path succeeds (a directory counts as existing).
bool fileExists(const std::string& path);

/// Reads whitespace-separated records of four fields: species, effect size, sampling variance,
/// group code (an integer literal: decimal, 0x hexadecimal or 0 octal, 32-bit signed).
/// Throws InputError naming the file, line, record, field and text for any malformed record,
/// and "Could not open: <path>" for a file that exists but cannot be read.
StudyTable readStudyTable(const std::string& path);

/// The same from text already in memory; `fileName` is used in messages.
StudyTable parseStudyTable(const std::string& text, const std::string& fileName);

}  // namespace sylvara
