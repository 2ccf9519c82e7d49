#pragma once

#include <ostream>
#include <string>

#include "driver/atomic_file.h"
#include "driver/file_naming.h"

namespace sylvara {

class Console;

/// The copy of the report, written as the run goes to a hidden temporary file in the working
/// directory (a report can be far larger than memory: the drawing of a deep tree grows with
/// the square of its size), and given a free name only when the run completes. A run that
/// ends early, by an error or a signal, leaves nothing behind.
class ReportFile {
 public:
  /// Creates the temporary for a report to be saved as `baseName` or the first free name after
  /// it; when that fails, stream() is null and save() fails.
  explicit ReportFile(const std::string& baseName);

  /// Where the report is copied; null when the temporary file could not be created.
  std::ostream* stream() { return file_.isOpen() ? &file_.stream() : nullptr; }

  /// Gives the complete copy the base name or, when that is taken, the first free name after it
  /// (uniqueFileName, with its notice), never replacing an existing file. Returns the name
  /// given, or the name at which saving failed.
  ClaimedName save(Console& console);

 private:
  std::string baseName_;
  AtomicFile file_;
};

}  // namespace sylvara
