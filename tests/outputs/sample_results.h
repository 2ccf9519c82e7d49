#pragma once

#include <cstddef>

#include "outputs/run_results.h"

namespace sylvara::testing {

/// Five studies in groups "1", "2" and "12" (a single study), with awkward names and file
/// names, a section B with polytomy-adjusted tests and a section C holding NaN and infinity.
/// check_outputs.py knows these figures.
RunResults sampleResults();

/// `count` synthetic studies in `groups` groups with plausible pooled rows, for plots at scale.
/// Some names are long enough to be cut, and one study's interval runs far off the axis.
RunResults manyStudies(std::size_t count, std::size_t groups);

}  // namespace sylvara::testing
