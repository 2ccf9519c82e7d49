#pragma once

#include <string>
#include <vector>

#include "driver/run_environment.h"

namespace sylvara {

/// `sylvara effects --measure M [column options] [--pooled-cv WHICH] [--shared-control NAME
/// [--control-variance NAME]] TABLE`: the table (CSV, TSV or blank-separated, with a header,
/// as the effect-size file is read) with the columns yi and vi computed by the measure, and
/// with a shared control the column of the covariance it brings (control_vi unless
/// --control-variance names it), written as CSV to standard output at full precision. Nothing
/// is written there when a record is refused: the message names the file, line, record and
/// column. The tables that took 0.5 in every cell are named in a notice on standard error.
/// `arguments` follow "effects". Returns 0, 1 after an error message, 2 for an invalid
/// command line.
int runEffects(const std::vector<std::string>& arguments, RunEnvironment& environment);

/// The --help text of the effects command.
std::string effectsUsageText();

}  // namespace sylvara
