#include "outputs/spill_file.h"

#include <cstdint>
#include <vector>

#include "base/errors.h"

namespace sylvara {

namespace {
constexpr const char* kWriteFailed = "could not write a temporary file (disk full?)";
}

SpillFile::SpillFile() : file_(std::tmpfile()) {
  if (file_ == nullptr) {
    throw InputError("could not create a temporary file");
  }
}

SpillFile::~SpillFile() { std::fclose(file_); }

// Each record is its length (8 bytes, native order: the file never leaves this process) and
// its bytes.
void SpillFile::append(std::string_view record) {
  const std::uint64_t length = record.size();
  if (std::fseek(file_, 0, SEEK_END) != 0 || std::fwrite(&length, sizeof length, 1, file_) != 1 ||
      (length > 0 && std::fwrite(record.data(), 1, record.size(), file_) != record.size())) {
    throw InputError(kWriteFailed);
  }
  ++records_;
}

void SpillFile::forEach(const std::function<void(std::string_view)>& visit) const {
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
    throw InputError(kWriteFailed);
  }
  std::vector<char> record;
  for (std::size_t i = 0; i < records_; ++i) {
    std::uint64_t length = 0;
    if (std::fread(&length, sizeof length, 1, file_) != 1) {
      throw InputError("could not read back a temporary file");
    }
    record.resize(static_cast<std::size_t>(length));
    if (length > 0 && std::fread(record.data(), 1, record.size(), file_) != record.size()) {
      throw InputError("could not read back a temporary file");
    }
    visit(std::string_view(record.data(), record.size()));
  }
}

}  // namespace sylvara
