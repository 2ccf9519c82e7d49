#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "driver/atomic_file.h"
#include "driver/output_path.h"
#include "outputs/run_results.h"

namespace sylvara {

/// The files asked for with --json, --csv and --plot. Each is checked, and its temporary created
/// beside it, before any analysis, so that a bad path stops the run early; all are written once
/// the analyses are done and put in place only when every one is complete, so that a run that
/// fails leaves them as they were. Pipes and devices cannot be renamed into and are written in
/// place.
class DataOutputs {
 public:
  using Writer = void (*)(std::ostream&, const RunResults&);

  /// Adds the output `path` of `option`. Throws InputError "Could not write: <path>" when it
  /// cannot be written, and "<earlier option> and <option> name the same file: <path>" when an
  /// earlier output is the same file, however the two paths are spelt.
  void add(const char* option, const std::string& path, Writer write);

  /// Throws InputError when an output is the existing input file `input` (the `what` file).
  void checkNotInput(const std::string& input, const std::string& what) const;

  /// Writes every output, then gives each its name. Throws InputError
  /// "could not write <path> (disk full or removed?)" for the first that fails.
  void writeAll(const RunResults& results);

 private:
  struct Output {
    const char* option;
    std::string path;  // as given
    OutputTarget target;
    Writer write;
    std::unique_ptr<AtomicFile> file;  // null for a target written in place
  };
  std::vector<Output> outputs_;
};

}  // namespace sylvara
