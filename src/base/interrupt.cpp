#include "base/interrupt.hpp"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace qor::base {

namespace {

std::atomic<int> g_received{0};
// Guards alive: the first blocks the signals and runs the watcher.
std::atomic<int> g_depth{0};
std::mutex g_note_mu;
std::string g_note;
// Set by the SIGPIPE handler for the watcher to act on.
std::atomic<bool> g_pipe{false};

// A write to a closed pipe (`backup | head -1`) raises SIGPIPE in the
// writing thread, where the watcher cannot wait for it: the handler records
// it like any other signal, the write fails, and the watcher does the rest.
extern "C" void onBrokenPipe(int) {
  int none = 0;
  g_received.compare_exchange_strong(none, SIGPIPE);
  g_pipe.store(true);
}

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

struct ProcInfo {
  pid_t ppid = 0;
  char state = '?';
};

// Parent and state of one process from /proc/<pid>/stat; false when it is gone.
bool readProc(pid_t pid, ProcInfo& info) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  // "<pid> (<comm>) <state> <ppid> ...": the command may hold blanks and ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return false;
  info.state = (*text)[close + 2];
  info.ppid = static_cast<pid_t>(std::strtol(text->c_str() + close + 4, nullptr, 10));
  return true;
}

// Every process below `root`, parents before their children.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      ProcInfo info;
      if (readProc(static_cast<pid_t>(pid), info)) children.emplace(info.ppid, static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

bool running(pid_t pid) {
  ProcInfo info;
  return readProc(pid, info) && info.state != 'Z' && info.state != 'X';
}

}  // namespace

void StopChildren(int grace_ms) {
  // The whole tree is listed before anything is signalled: a child that
  // dies first leaves its own children to init, out of reach of a later look.
  auto pids = descendants(::getpid());
  for (pid_t p : pids) ::kill(p, SIGTERM);
  for (int waited = 0; waited < grace_ms; waited += 20) {
    bool any = false;
    for (pid_t p : pids) any = any || running(p);
    if (!any) return;
    struct timespec ts = {0, 20 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
  for (pid_t p : pids) {
    if (running(p)) ::kill(p, SIGKILL);
  }
}

InterruptGuard::InterruptGuard(bool closed_output) {
  if (g_depth.fetch_add(1) == 0) {
    sigset_t set = watchedSignals();
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) {
      outer_ = true;
      watcher_ = std::thread([this] { watch(); });
    }
  }
  if (closed_output) {
    struct sigaction pipe {};
    pipe.sa_handler = onBrokenPipe;
    sigemptyset(&pipe.sa_mask);
    pipeHandled_ = ::sigaction(SIGPIPE, &pipe, &oldPipe_) == 0;
  }
}

InterruptGuard::~InterruptGuard() {
  if (pipeHandled_) ::sigaction(SIGPIPE, &oldPipe_, nullptr);
  g_depth.fetch_sub(1);
  if (!outer_) return;
  stop_ = true;
  // Wakes the watcher at once instead of at its next look; it tells this
  // wake-up from a signal sent from outside by its sender.
  ::pthread_kill(watcher_.native_handle(), SIGHUP);
  watcher_.join();
  sigset_t set = watchedSignals();
  // A signal that came after the work was done is handled here by its
  // default action, as it would have been without the guard.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void InterruptGuard::watch() {
  sigset_t set = watchedSignals();
  for (;;) {
    struct timespec wait = {0, 50 * 1000 * 1000};
    siginfo_t info{};
    int sig = ::sigtimedwait(&set, &info, &wait);
    // The wake-up is this process's own SIGHUP (its code differs between
    // kernels: SI_TKILL or SI_USER); one from outside names another sender.
    const bool wake = stop_ && sig == SIGHUP && info.si_pid == ::getpid();
    if (stop_ && (wake || sig < 0)) return;
    if (sig > 0) {
      int first = 0;
      if (!g_received.compare_exchange_strong(first, sig)) {
        // A second interrupt: the operator will not wait for the command to
        // wind down. Its children go at once, then the process.
        StopChildren(0);
        constexpr std::string_view kForced = "Interrompido de novo: encerrado sem esperar o comando terminar.\n";
        (void)!::write(STDERR_FILENO, kForced.data(), kForced.size());
        ::_exit(128 + first);
      }
      StopChildren(3000);
    } else if (g_pipe.exchange(false)) {
      StopChildren(3000);
    }
  }
}

int InterruptGuard::Received() { return g_received.load(); }

int InterruptGuard::Settled() {
  for (int waited_ms = 0;; waited_ms += 5) {
    if (int sig = g_received.load(); sig != 0) return sig;
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0 || waited_ms >= 1000) return 0;
    const sigset_t watched = watchedSignals();
    bool any = false;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      any = any || (sigismember(&pending, sig) == 1 && sigismember(&watched, sig) == 1);
    if (!any) return 0;
    struct timespec ts = {0, 5 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
}

base::ProcessOutput InterruptGuard::RunUnlessInterrupted(base::ProcessRunner& runner, const base::Command& c) {
  if (auto s = Check(); !s) {
    base::ProcessOutput out;
    out.error = s.error();
    return out;
  }
  return runner.Run(c);
}

std::string SignalName(int sig) {
  return sigabbrev_np(sig) != nullptr ? std::string("SIG") + sigabbrev_np(sig) : std::to_string(sig);
}

Status InterruptGuard::Check() {
  int sig = g_received.load();
  if (sig == 0) return {};
  return Fail(Errorf("interrompido pelo sinal {}", SignalName(sig)));
}

void InterruptGuard::Reset() {
  g_received = 0;
  g_pipe = false;
  SetNote("");
}

void InterruptGuard::SetNote(std::string note) {
  std::lock_guard<std::mutex> lock(g_note_mu);
  g_note = std::move(note);
}

std::string InterruptGuard::Note() {
  std::lock_guard<std::mutex> lock(g_note_mu);
  return g_note;
}

}  // namespace qor::base
