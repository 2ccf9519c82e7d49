#pragma once

#include <string>
#include <string_view>

#include "outputs/run_results.h"

namespace sylvara {

/// The last component of `path` ("data.csv" of "/home/a/data.csv" or "C:\\a\\data.csv");
/// `path` itself when it has no separator.
std::string fileBaseName(std::string_view path);

/// A plot's title: the --title text when given, else `kind` and the data file's base name
/// ("Forest plot: data.csv").
std::string plotTitle(const RunResults& r, std::string_view kind);

}  // namespace sylvara
