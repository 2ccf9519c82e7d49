#pragma once

#include <ostream>
#include <string>

#include "outputs/run_results.h"
#include "outputs/sample_results.h"

namespace sylvara {

class JsonWriter;

/// One element of sectionE.perTree, {"tree", "sectionB", "sectionC"} laid out as a run of that
/// tree alone lays its sections out, as text indented for the depth where the element stands.
std::string renderTreeEntry(const TreeOutcome& outcome);

/// The member "sectionE" of the report (layout in docs/output-formats.md): the number of
/// trees, how they were analysed, every tree's entry in file order and the pooled figures.
void writeJsonSectionE(JsonWriter& w, const SampleResults& sample);

/// The document of sylvara pool: the leading members of r.sample as they stand, then section E
/// (what writeJsonReport writes for the run over all the slices' trees).
void writePooledJson(std::ostream& out, const RunResults& r);

}  // namespace sylvara
