#pragma once

#include <signal.h>
#include <termios.h>

#include <string>

namespace sylvara {

// What the signals that end a run must undo: temporary files to remove and a terminal to put
// back in its normal mode. A signal handler can reach only static data, so this module holds
// the program's one piece of static state: a few fixed slots, each filled before a handler may
// read it and never rewritten while one might. Without installCleanupHandlers() (in-process
// tests) the slots are kept but no signal reads them.

/// For every signal whose default action ends the process and that is not ignored at start (a
/// job started with nohup keeps SIGHUP ignored), installs a handler that removes the registered
/// temporaries, restores the registered terminal settings and then ends the process by the same
/// signal, so that its exit status still names the signal.
void installCleanupHandlers();

/// Removes a file if a handled signal ends the process while this object lives.
class RemovedOnSignal {
 public:
  /// Registers `path`; armed() is false when it is too long for a slot or all slots are taken.
  explicit RemovedOnSignal(const std::string& path);
  ~RemovedOnSignal();
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  bool armed() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

/// Restores terminal settings if a handled signal ends the process while this object lives.
class TerminalRestoredOnSignal {
 public:
  TerminalRestoredOnSignal(int descriptor, const struct termios& settings);
  ~TerminalRestoredOnSignal();
  TerminalRestoredOnSignal(const TerminalRestoredOnSignal&) = delete;
  TerminalRestoredOnSignal& operator=(const TerminalRestoredOnSignal&) = delete;
};

/// Holds the handled signals back in the calling thread while it lives, so that a file comes
/// into being together with its registration: a signal in between would leave it behind.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace sylvara
