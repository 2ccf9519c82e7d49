#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/console.h"

namespace sylvara {

/// What the command line asks for.
struct Options {
  bool help = false;
  bool version = false;
  std::optional<Charset> charset;  // empty: chosen from the terminal and locale
  bool noWait = false;
  bool noReport = false;
  bool dense = false;           // section B always through the dense covariance
  bool drawLargeTrees = false;  // draw the tree even past kLargestUsefulDrawing
  std::string jsonFile;
  std::string csvFile;
  std::string plotFile;
  std::vector<std::string> files;  // arguments that are not options
};

/// The outcome of reading the command line: options, or a usage error to report (exit 2).
struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line is valid
};

/// Reads the arguments after the program name. "--" ends the options. An empty file name for
/// an output, or a number of file names other than none or two, is a usage error.
ParsedOptions parseOptions(const std::vector<std::string>& arguments);

/// The --help text: usage, options and the two input formats.
std::string usageText();

}  // namespace sylvara
