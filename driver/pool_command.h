#pragma once

#include <string>
#include <vector>

#include "driver/run_environment.h"

namespace sylvara {

/// `sylvara pool [--json FILE] [--csv FILE] [--plot FILE] [--charset=...] SLICE.json...`:
/// pools the JSON documents of runs over slices of one tree file (--trees FROM-TO) into
/// section E of one run over all their trees: the same figures to the last bit, whatever the
/// order of the slices, printed on standard output and written as that run writes them.
/// Slices that share a tree, differ in their fingerprint (the digests of the whole tree file
/// and data file, the options that change figures), program version, studies or section A,
/// lack a fingerprint, or whose checksum no longer matches their text, are refused with a
/// message that names the slice and what differs (status 1). An output that would
/// replace an existing slice or pooled document is refused unless --force is given. `arguments`
/// follow "pool". Returns 0, 1 after an error message, 2 for an invalid command line or a refused
/// output.
int runPool(const std::vector<std::string>& arguments, RunEnvironment& environment);

/// The --help text of the pool command.
std::string poolUsageText();

}  // namespace sylvara
