#pragma once
// Ending a backup or restore on SIGINT, SIGTERM or SIGHUP, or on a closed
// standard output (SIGPIPE, `qorctl backup --all | head -1`), without leaving
// anything behind. While a guard lives those signals are taken by a watcher
// thread instead of ending the process at once: it records the signal and
// stops every child process below this one (docker and whatever it started),
// so the step that waits on a child fails, the work directories are removed
// on the way out and the command ends with an error naming the signal. Long
// loops of our own (archiving, extraction) look at Received() between chunks.

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/error.hpp"
#include "base/process.hpp"

namespace qor::backup {

class InterruptGuard {
 public:
  // Must be made before any other thread of the command starts (a spinner):
  // threads inherit the signal mask of the thread that starts them.
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The signal received while a guard was active, or 0.
  static int Received();
  // An error naming the received signal, or success when none came.
  static Status Check();
  // Runs `c`, unless a signal came: after an interrupt nothing new starts.
  static base::ProcessOutput RunUnlessInterrupted(base::ProcessRunner& runner, const base::Command& c);
  // Forgets a received signal (tests).
  static void Reset();

 private:
  void watch();

  std::atomic<bool> stop_{false};
  bool active_ = false;
  bool pipeHandled_ = false;
  struct sigaction oldPipe_ {};
  std::thread watcher_;
};

// Stops every process below this one: SIGTERM to all of them, then SIGKILL
// to those still running after `grace_ms`.
void StopChildren(int grace_ms);

}  // namespace qor::backup
