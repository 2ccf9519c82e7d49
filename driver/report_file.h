#pragma once

#include <fstream>
#include <string>

namespace sylvara {

/// The copy of the report, written as the run goes to a hidden temporary file in the working
/// directory (a report can be far larger than memory: the drawing of a deep tree grows with
/// the square of its size), and given its final name only when the run completes. A run that
/// ends early leaves nothing behind.
class ReportFile {
 public:
  /// Creates the temporary file; when that fails, stream() is null and saveAs() fails.
  ReportFile();
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  /// Where the report is copied; null when the temporary file could not be created.
  std::ostream* stream() { return temporary_.empty() ? nullptr : &stream_; }

  /// Closes the copy and gives it `name`, never replacing an existing file. False when
  /// anything failed; the temporary file is removed either way.
  bool saveAs(const std::string& name);

 private:
  std::string temporary_;
  std::ofstream stream_;
};

}  // namespace sylvara
