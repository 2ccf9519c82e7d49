#include "driver/report_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sylvara {

ReportFile::ReportFile() {
  std::string pattern = ".Vedidar_ezuroz.txt.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int descriptor = ::mkstemp(buffer.data());
  if (descriptor < 0) {
    return;
  }
  ::close(descriptor);
  stream_.open(buffer.data(), std::ios::binary | std::ios::trunc);
  if (stream_) {
    temporary_ = buffer.data();
  } else {
    std::remove(buffer.data());
  }
}

ReportFile::~ReportFile() {
  if (!temporary_.empty()) {
    stream_.close();
    std::remove(temporary_.c_str());
  }
}

bool ReportFile::saveAs(const std::string& name) {
  if (temporary_.empty()) {
    return false;
  }
  stream_.close();
  bool saved = !stream_.fail();
  if (saved) {
    // A hard link never replaces an existing file; where the file system has none, the name was
    // found free a moment ago and a rename is the next best thing.
    saved = ::link(temporary_.c_str(), name.c_str()) == 0 ||
            (errno != EEXIST && std::rename(temporary_.c_str(), name.c_str()) == 0);
  }
  std::remove(temporary_.c_str());
  temporary_.clear();
  return saved;
}

}  // namespace sylvara
