#pragma once

#include <string>
#include <utility>
#include <vector>

#include "multilevel/multilevel_analysis.h"

namespace sylvara {

/// Section D as the JSON object of the report's key "sectionD" (docs/output-formats.md), laid
/// out as the report's other objects are at nesting depth `depth`: one member a line, two blanks
/// a level, each object of its arrays on one line. Numbers at full double precision; NaN,
/// infinities and figures that do not apply as null. `more` are members written after the
/// fit's own (key, JSON text already laid out for depth + 1).
std::string sectionDJson(const MultilevelResult& r, int depth,
                         const std::vector<std::pair<std::string, std::string>>& more = {});

}  // namespace sylvara
