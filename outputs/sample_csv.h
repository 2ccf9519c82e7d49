#pragma once

#include <ostream>
#include <string>

#include "outputs/sample_results.h"

namespace sylvara {

/// One tree's rows of sections B and C, as a run of that tree alone writes them, with its
/// position in the tree column (table of all kColumnCount columns).
std::string renderTreeRows(const TreeOutcome& outcome);

/// Every tree's rows in file order, then section E's rows (docs/output-formats.md).
void writeCsvSectionE(std::ostream& out, const SampleResults& sample);

}  // namespace sylvara
