/*
 * Collects a report in a temporary file in the working directory, which save() claims a final name
 * for through uniqueFileName.
 */
#include "driver/report_file.h"

namespace sylvara {

ReportFile::ReportFile(const std::string& baseName) : baseName_(baseName), file_(".", baseName) {}

ClaimedName ReportFile::save(Console& console) {
  if (!file_.isOpen()) {
    return {baseName_, false};
  }
  return uniqueFileName(
      baseName_, [this](const std::string& name) { return file_.claim(name); }, console);
}

}  // namespace sylvara
