#pragma once
// The one way a command ends on SIGINT (Ctrl-C), SIGTERM or SIGHUP. While a
// guard lives those signals are taken by a watcher thread instead of ending
// the process at once: it records the signal and stops every child process
// below this one (docker and whatever it started), so the step that waits on
// a child fails, whatever the command holds (work directories, the
// terminal's mode) is let go on the way out, and the command ends with one
// line saying what was left done and undone (cmd::Execute). Waits and long
// loops of our own look at Received() between steps; a question at the
// terminal ends too.
//
// The program makes one guard in main, before any other thread starts
// (threads inherit the signal mask of the thread that starts them). A guard
// made while another lives only adds its own SIGPIPE handling: backup and
// restore also end that way on a closed standard output (`qorctl backup
// --all | head -1`).

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/process.hpp"

namespace qor::base {

class InterruptGuard {
 public:
  // `closed_output`: a write to a closed pipe (SIGPIPE) is recorded as well,
  // instead of ending the process.
  explicit InterruptGuard(bool closed_output = false);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The signal received while a guard was active, or 0.
  static int Received();
  // The same, once a signal already sent to the process has been taken by
  // the watcher: a child killed by the terminal's Ctrl-C can end a step
  // before the watcher ran, and the command must not end as a plain error
  // then. Waits at most a second, and only while such a signal is pending.
  static int Settled();
  // An error naming the received signal ("interrompido pelo sinal SIGINT"),
  // or success when none came.
  static Status Check();
  // Runs `c`, unless a signal came: after an interrupt nothing new starts.
  static ProcessOutput RunUnlessInterrupted(ProcessRunner& runner, const Command& c);
  // Forgets a received signal and the note (tests).
  static void Reset();

  // What the running command has done so far, in the words of the line an
  // interrupt ends it with ("manager iniciado; worker nao iniciado"). Empty:
  // the command said nothing.
  static void SetNote(std::string note);
  static std::string Note();

 private:
  void watch();

  std::atomic<bool> stop_{false};
  bool outer_ = false;  // this guard blocked the signals and runs the watcher
  bool pipeHandled_ = false;
  struct sigaction oldPipe_ {};
  std::thread watcher_;
};

// Stops every process below this one: SIGTERM to all of them, then SIGKILL
// to those still running after `grace_ms`.
void StopChildren(int grace_ms);

// The signal's name as the operator knows it: "SIGTERM".
std::string SignalName(int sig);

}  // namespace qor::base
