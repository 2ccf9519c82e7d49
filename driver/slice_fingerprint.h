#pragma once

#include <string>

#include "driver/options.h"

namespace sylvara {

/// The options of `o` that change a run's figures (--dense, --multilevel, --ml, --test, --dfs,
/// --levels, --evolution but BM, --lambda-above-one, --mods, --factors, --year, --scale-mods,
/// --drop-missing, --bias-tests, --sensitivity,
/// --clade-size, --rho, --rho-cluster, --shared-control, --control-variance, --vcov as the
/// SHA-256 of its file, --robust, --cluster, --measure, its columns, --pooled-cv), as a command
/// line in that order, lists in the
/// order given: "--multilevel --mods x,z". Empty for none. Throws InputError when the --vcov
/// file cannot be read.
/// Two runs with the same tree file and data give the same figures exactly when these agree.
std::string figureOptions(const Options& o);

/// The SHA-256 of every byte of the file at `path`, read in pieces so that a file of any size
/// is never held whole. Throws InputError "Could not open: <path>" when it cannot be read.
std::string fileSha256(const std::string& path);

}  // namespace sylvara
