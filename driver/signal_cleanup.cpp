#include "driver/signal_cleanup.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace sylvara {

namespace {

// Signals whose default action ends the process and that another process or the terminal may
// send. SIGPIPE and SIGXFSZ are not here: the run ignores them and reports the failed write.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// A slot's life: kFree -> (filled) -> kArmed -> kFree when its owner is done, or -> kClaimed
// when a handler takes it. A claimed slot is never filled again, so no handler reads a slot
// that is being written, even one running in another thread.
enum SlotState : int { kFree, kArmed, kClaimed };
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the handlers need lock-free atomics");

// Live at once: the report's temporary and those of the three data outputs, with room to spare.
constexpr int kSlots = 8;

struct PathSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

struct TerminalSlot {
  std::atomic<int> state{kFree};
  int descriptor = -1;
  struct termios settings;
};

PathSlot pathSlots[kSlots];
TerminalSlot terminalSlot;

bool claim(std::atomic<int>& state) {
  int armed = kArmed;
  return state.compare_exchange_strong(armed, kClaimed);
}

void release(std::atomic<int>& state) {
  int armed = kArmed;
  state.compare_exchange_strong(armed, kFree);
}

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) {
    sigaddset(&set, signal);
  }
  return set;
}

extern "C" void cleanUpAndEnd(int signal) {
  const int savedErrno = errno;
  for (PathSlot& slot : pathSlots) {
    if (claim(slot.state)) {
      ::unlink(slot.path);
    }
  }
  if (claim(terminalSlot.state)) {
    ::tcsetattr(terminalSlot.descriptor, TCSANOW, &terminalSlot.settings);
  }
  // Raised again with the default action, the signal is delivered as soon as the handler
  // returns and ends the process with the status that names it.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  errno = savedErrno;
}

}  // namespace

void installCleanupHandlers() {
  struct sigaction action {};
  action.sa_handler = cleanUpAndEnd;
  action.sa_mask = endingSignals();  // one cleanup at a time
  for (const int signal : kEndingSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      ::sigaction(signal, &action, nullptr);
    }
  }
}

RemovedOnSignal::RemovedOnSignal(const std::string& path) {
  if (path.size() >= PATH_MAX) {
    return;
  }
  for (int i = 0; i < kSlots; ++i) {
    PathSlot& slot = pathSlots[i];
    // Only the main thread registers, so a free slot stays free until it is armed here.
    if (slot.state.load() == kFree) {
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.state.store(kArmed);
      slot_ = i;
      return;
    }
  }
  assert(false && "more temporaries at once than the run ever keeps");
}

RemovedOnSignal::~RemovedOnSignal() {
  if (slot_ >= 0) {
    release(pathSlots[slot_].state);
  }
}

TerminalRestoredOnSignal::TerminalRestoredOnSignal(int descriptor, const struct termios& settings) {
  if (terminalSlot.state.load() == kFree) {
    terminalSlot.descriptor = descriptor;
    terminalSlot.settings = settings;
    terminalSlot.state.store(kArmed);
  }
}

TerminalRestoredOnSignal::~TerminalRestoredOnSignal() { release(terminalSlot.state); }

HeldSignals::HeldSignals() {
  const sigset_t set = endingSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

HeldSignals::~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace sylvara
