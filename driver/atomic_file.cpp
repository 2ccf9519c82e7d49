#include "driver/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>

namespace sylvara {

namespace {

constexpr int kAttempts = 100;
// Leaves room for the dot and the suffix within the 255 bytes a file name may have.
constexpr std::size_t kNameInTemporary = 200;

std::string randomSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Distinct names are all that is needed: the exclusive create makes a clash harmless.
  std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32));
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string suffix(6, ' ');
  for (char& c : suffix) {
    c = kLetters[pick(random)];
  }
  return suffix;
}

// Creates the temporary exclusively, with mode 0666 less the umask (and any default ACL of the
// folder), and registers it for removal on a signal before any signal can see it unregistered.
int createTemporary(const std::string& folder, const std::string& name, std::string* path,
                    std::unique_ptr<RemovedOnSignal>* removal) {
  const std::string stem =
      (folder == "/" ? "/." : folder + "/.") + name.substr(0, kNameInTemporary) + ".";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate = stem + randomSuffix();
    const HeldSignals held;
    const int descriptor = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return -1;
    }
    auto registration = std::make_unique<RemovedOnSignal>(candidate);
    if (!registration->armed()) {
      ::unlink(candidate.c_str());
      ::close(descriptor);
      return -1;
    }
    *path = candidate;
    *removal = std::move(registration);
    return descriptor;
  }
  return -1;
}

// Copies the whole of `from` into the open descriptor, which the buffer closes.
bool copyInto(const std::string& from, DescriptorBuffer& to) {
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = source >= 0;
  char block[64 * 1024];
  while (ok) {
    const ssize_t got = ::read(source, block, sizeof block);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = to.sputn(block, got) == got;
  }
  if (source >= 0) {
    ::close(source);
  }
  return to.close(true) && ok;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& folder, const std::string& name)
    : buffer_(createTemporary(folder, name, &temporary_, &removal_)), stream_(&buffer_) {}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::complete() {
  if (state_ == State::kWriting) {
    stream_.flush();
    const bool ok = isOpen() && stream_.good() && buffer_.close(true);
    state_ = ok ? State::kComplete : State::kFailed;
  }
  return state_ == State::kComplete;
}

void AtomicFile::discard() {
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  removal_.reset();
}

bool AtomicFile::replace(const std::string& target) {
  if (!complete() || std::rename(temporary_.c_str(), target.c_str()) != 0) {
    discard();
    return false;
  }
  temporary_.clear();
  removal_.reset();
  return true;
}

NameClaim AtomicFile::claim(const std::string& target) {
  if (!complete()) {
    return NameClaim::kFailed;
  }
  if (::link(temporary_.c_str(), target.c_str()) == 0) {
    discard();
    return NameClaim::kClaimed;
  }
  if (errno == EEXIST) {
    return NameClaim::kTaken;
  }
  // No hard links here (or another failure, which the copy meets again and reports).
  return claimByCopy(target);
}

NameClaim AtomicFile::claimByCopy(const std::string& target) {
  if (!complete()) {
    return NameClaim::kFailed;
  }
  std::optional<RemovedOnSignal> partial;  // a copy cut off by a signal is no report
  int descriptor = -1;
  {
    const HeldSignals held;
    descriptor = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
      return errno == EEXIST ? NameClaim::kTaken : NameClaim::kFailed;
    }
    partial.emplace(target);
  }
  DescriptorBuffer copy(descriptor);
  if (!copyInto(temporary_, copy)) {
    ::unlink(target.c_str());
    return NameClaim::kFailed;
  }
  partial.reset();
  discard();
  return NameClaim::kClaimed;
}

}  // namespace sylvara
