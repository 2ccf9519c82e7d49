#pragma once

#include <string>
#include <vector>

#include "driver/run_environment.h"

namespace sylvara {

/// The whole run: banner, phylogeny, study data, sections A, B and C, literature note, saved
/// report, key-press wait. `arguments` excludes the program name. Returns the exit status:
/// 0 after a normal run, 1 after any fatal error message or a report file that could not be
/// saved, 2 for an invalid command line.
int runMain(const std::vector<std::string>& arguments, RunEnvironment& environment);

}  // namespace sylvara
