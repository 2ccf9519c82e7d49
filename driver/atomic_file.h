#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "driver/descriptor_buffer.h"
#include "driver/file_naming.h"
#include "driver/signal_cleanup.h"

namespace sylvara {

/// A file written under a temporary name beside its target and given the target's name only
/// when complete, so that a run that fails or is interrupted leaves the target as it was and
/// no temporary behind. The temporary, ".<name>.XXXXXX" in the target's folder, is created
/// exclusively with mode 0666 less the umask; the destructor removes it, and so do the signals
/// that end a run.
class AtomicFile {
 public:
  /// Creates the temporary for a file `name` in `folder`; isOpen() tells whether that worked.
  AtomicFile(const std::string& folder, const std::string& name);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool isOpen() const { return removal_ != nullptr; }
  /// Where the content goes; every write fails when the temporary could not be created.
  std::ostream& stream() { return stream_; }

  /// Writes out what is left and syncs the file to disk. False when the temporary could not be
  /// created or any write failed (a full disk); asked again, gives the same answer.
  bool complete();

  /// Completes the file and renames it to `target`, a path in the
  /// same folder, replacing what is there. False when anything failed; the target is then
  /// untouched.
  bool replace(const std::string& target);

  /// Completes the file and gives it the name `target` in the same folder only if no file of
  /// that name exists (a dangling link counts as one): a hard link where the file system has
  /// them, an exclusive create and a copy where not. May be asked again with other names.
  NameClaim claim(const std::string& target);

  /// As claim(), always by creating `target` exclusively and copying the content into it.
  NameClaim claimByCopy(const std::string& target);

 private:
  void discard();

  std::string temporary_;
  std::unique_ptr<RemovedOnSignal> removal_;  // null: no temporary
  DescriptorBuffer buffer_;
  std::ostream stream_;
  enum class State { kWriting, kComplete, kFailed } state_ = State::kWriting;
};

}  // namespace sylvara
