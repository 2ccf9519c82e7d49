#pragma once

#include <ostream>
#include <string>

#include "outputs/run_results.h"
#include "outputs/sample_results.h"

namespace sylvara {

/// One element of sectionE.perTree, {"tree", "sectionB", "sectionC"} (and "sectionD") laid out
/// as a run of that tree alone lays its sections out, as text indented for the depth where the
/// element stands.
std::string renderTreeEntry(const TreeOutcome& outcome);

/// The document of sylvara pool: the leading members of r.sample as they stand, then section E
/// (what writeJsonReport writes for the run over all the slices' trees).
void writePooledJson(std::ostream& out, const RunResults& r);

}  // namespace sylvara
