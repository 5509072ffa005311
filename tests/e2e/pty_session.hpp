#pragma once
// A program run under a pseudo-terminal (80x24) that a test drives: wait for
// text, send keys, read the terminal's mode, collect the exit status.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::testing {

// Ctrl-U: erases the line typed so far.
inline constexpr const char* kEraseLine = "\x15";

// One turn of a conversation at the terminal: wait for `text`, then type
// `keys` (nothing when there are none). A list question is answered only once
// its key help is drawn.
struct Step {
  std::string text;
  std::optional<std::string> keys;
  bool list = false;
};

// A question answered with `answer` and Enter.
inline Step Ask(std::string text, const std::string& answer = "") { return {std::move(text), answer + "\r", false}; }
// A list question answered by moving `down` entries and pressing Enter.
inline Step Choose(std::string text, int down = 0) {
  std::string keys;
  for (int i = 0; i < down; ++i) keys += "\033[B";
  return {std::move(text), keys + "\r", true};
}
// A text only waited for.
inline Step Shown(std::string text) { return {std::move(text), std::nullopt, false}; }

class PtySession {
 public:
  explicit PtySession(const std::vector<std::string>& argv) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      // A terminal that draws colours, whatever the machine's own settings.
      ::setenv("TERM", "xterm", 1);
      ::unsetenv("NO_COLOR");
      ::unsetenv("CLICOLOR_FORCE");
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads until `text` appears after what earlier waits consumed; false when
  // the program ends or goes quiet for 10 seconds without printing it.
  bool WaitFor(const std::string& text) {
    for (;;) {
      if (auto at = out_.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (!ReadSome(10000)) return false;
    }
  }

  void Send(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  // Takes the steps in order; fails at the first text that does not appear.
  ::testing::AssertionResult Answer(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      if (!WaitFor(step.text)) return ::testing::AssertionFailure() << "never shown: " << step.text << "\n" << out_;
      if (step.list && !WaitFor("para mover")) {
        return ::testing::AssertionFailure() << "list without its key help: " << step.text << "\n" << out_;
      }
      if (step.keys) {
        const std::string& k = *step.keys;
        if (::write(master_, k.data(), k.size()) != static_cast<ssize_t>(k.size())) {
          return ::testing::AssertionFailure() << "could not type the answer to: " << step.text;
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Reads what is left and returns the exit status.
  int Finish() {
    while (ReadSome(10000)) {}
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& out() const { return out_; }
  pid_t pid() const { return pid_; }
  // The terminal's mode as the program set it (a pty's master reports the
  // mode of its terminal side).
  tcflag_t LocalFlags() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t.c_lflag;
  }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has closed the terminal
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_;
  size_t seen_ = 0;
};

}  // namespace qor::testing
