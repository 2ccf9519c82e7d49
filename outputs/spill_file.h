#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace sylvara {

/// An anonymous temporary file that collects records to be read back once, in order, so that
/// what grows with the number of trees waits on disk instead of in memory. It is removed when
/// closed, whatever ends the program.
class SpillFile {
 public:
  /// Throws InputError when no temporary file can be created.
  SpillFile();
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  /// Appends one record. Throws InputError when the temporary file cannot be written.
  void append(std::string_view record);

  /// Calls `visit` with every record in the order appended. Throws InputError when the file
  /// cannot be read back.
  void forEach(const std::function<void(std::string_view)>& visit) const;

  /// Number of records appended.
  std::size_t size() const { return records_; }

 private:
  std::FILE* file_;
  std::size_t records_ = 0;
};

}  // namespace sylvara
