#include "driver/data_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ostream>

#include "base/errors.h"
#include "driver/descriptor_buffer.h"

namespace sylvara {

namespace {

bool sameInode(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One file under two spellings, or under two hard links. Pipes and devices may be written twice
// without loss and never match.
bool sameTarget(const OutputTarget& a, const OutputTarget& b) {
  using Kind = OutputTarget::Kind;
  if (a.kind == Kind::kInPlace || b.kind == Kind::kInPlace) {
    return false;
  }
  return a.path == b.path ||
         (a.kind == Kind::kRegular && b.kind == Kind::kRegular && sameInode(a.path, b.path));
}

InputError writeFailure(const std::string& path) {
  return InputError("could not write " + path + " (disk full or removed?)");
}

}  // namespace

void DataOutputs::add(const char* option, const std::string& path, Writer write) {
  const std::optional<OutputTarget> target = resolveOutputTarget(path);
  if (!target) {
    throw InputError("Could not write: " + path);
  }
  for (const Output& earlier : outputs_) {
    if (sameTarget(earlier.target, *target)) {
      throw InputError(std::string(earlier.option) + " and " + option +
                       " name the same file: " + path);
    }
  }
  std::unique_ptr<AtomicFile> file;
  if (target->kind != OutputTarget::Kind::kInPlace) {
    // Creating the temporary is the proof that the folder takes the file.
    file = std::make_unique<AtomicFile>(target->folder, target->name);
    if (!file->isOpen()) {
      throw InputError("Could not write: " + path);
    }
  }
  outputs_.push_back({option, path, *target, write, std::move(file)});
}

// Writing an output over an input file would destroy the user's data.
void DataOutputs::checkNotInput(const std::string& input, const std::string& what) const {
  for (const Output& output : outputs_) {
    if (output.target.kind == OutputTarget::Kind::kRegular &&
        sameInode(output.target.path, input)) {
      throw InputError(std::string("the ") + output.option + " file " + output.path + " is the " +
                       what + " file " + input);
    }
  }
}

void DataOutputs::writeAll(const RunResults& results) {
  for (Output& output : outputs_) {
    if (output.file) {
      output.write(output.file->stream(), results);
      if (!output.file->complete()) {
        throw writeFailure(output.path);
      }
      continue;
    }
    DescriptorBuffer buffer(::open(output.target.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    std::ostream stream(&buffer);
    output.write(stream, results);
    stream.flush();
    if (!stream || !buffer.close(false)) {
      throw writeFailure(output.path);
    }
  }
  for (Output& output : outputs_) {
    if (output.file && !output.file->replace(output.target.path)) {
      throw writeFailure(output.path);
    }
  }
}

}  // namespace sylvara
