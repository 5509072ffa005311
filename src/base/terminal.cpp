#include "base/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string>

#include "base/fd.hpp"
#include "base/interrupt.hpp"

namespace qor::base {

namespace {

// The terminal is best effort: a closed or full stream loses the text.
void WriteFd(int fd, std::string_view s) { (void)WriteAll(fd, s, "terminal"); }

// A signal that ends the process while the input is in raw mode would leave
// the operator's shell without echo. While raw mode is on, the handler puts
// the saved mode back and lets the signal take its former course.
constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
termios g_saved_mode;
struct sigaction g_old_actions[std::size(kFatalSignals)];

extern "C" void RestoreOnSignal(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_old_actions[i], nullptr);
  }
  ::raise(sig);  // delivered once this handler returns, to the former action
}

class SignalRestore {
 public:
  explicit SignalRestore(const termios& saved) {
    g_saved_mode = saved;
    struct sigaction sa {};
    sa.sa_handler = RestoreOnSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction old {};
      ::sigaction(kFatalSignals[i], nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
      g_old_actions[i] = old;
      ::sigaction(kFatalSignals[i], &sa, nullptr);
      installed_[i] = true;
    }
  }
  ~SignalRestore() {
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      if (installed_[i]) ::sigaction(kFatalSignals[i], &g_old_actions[i], nullptr);
    }
  }
  SignalRestore(const SignalRestore&) = delete;
  SignalRestore& operator=(const SignalRestore&) = delete;

 private:
  bool installed_[std::size(kFatalSignals)] = {};
};

class TermiosGuard : public Terminal::RawMode {
 public:
  TermiosGuard(int fd, const termios& saved, std::unique_ptr<SignalRestore> signals)
      : fd_(fd), saved_(saved), signals_(std::move(signals)) {}
  ~TermiosGuard() override { Restore(); }
  void Restore() override {
    if (active_) {
      ::tcsetattr(fd_, TCSAFLUSH, &saved_);
      active_ = false;
    }
    signals_.reset();  // after the mode is back
  }

 private:
  int fd_;
  termios saved_;
  std::unique_ptr<SignalRestore> signals_;
  bool active_ = true;
};

}  // namespace

void Terminal::Write(std::string_view s) {
  if (quiet_.load()) return;
  ++out_writes_;
  around(s, &Terminal::PutOut);
}

void Terminal::WriteAlways(std::string_view s) {
  ++out_writes_;
  around(s, &Terminal::PutOut);
}

void Terminal::WriteErr(std::string_view s) { around(s, &Terminal::PutErr); }

void Terminal::around(std::string_view s, void (Terminal::*put)(std::string_view)) {
  std::lock_guard<std::mutex> lock(live_mu_);
  if (!drawn_) {
    (this->*put)(s);
    return;
  }
  PutOut("\r" + std::string(kEraseLineEnd));
  drawn_ = false;
  (this->*put)(s);
  // Drawn again below a finished line; after a partial one the next frame
  // takes its place.
  if (!s.empty() && s.back() == '\n') {
    PutOut("\r" + live_);
    drawn_ = true;
  }
}

void Terminal::DrawLive(std::string_view line) {
  if (quiet_.load()) return;
  std::lock_guard<std::mutex> lock(live_mu_);
  live_.assign(line);
  PutOut("\r" + live_);
  drawn_ = true;
}

void Terminal::ClearLive() {
  std::lock_guard<std::mutex> lock(live_mu_);
  if (drawn_) PutOut("\r" + std::string(kEraseLineEnd));
  drawn_ = false;
  live_.clear();
}

std::string Terminal::Styled(Style style, std::string_view text) {
  std::string_view code;
  switch (style) {
    case Style::Success: code = "32"; break;
    case Style::Warning: code = "33"; break;
    case Style::Failure: code = "31"; break;
    case Style::Info: code = "34"; break;
    case Style::Heading: code = "1;36"; break;
    case Style::Accent: code = "36"; break;
    case Style::Bold: code = "1"; break;
    case Style::Dim: code = "2"; break;
  }
  std::string out;
  out.reserve(text.size() + code.size() + 7);
  out.append("\033[").append(code).append("m").append(text).append("\033[0m");
  return out;
}

StreamStyle StyleFor(bool is_terminal, const char* (*lookup)(const char*)) {
  auto set = [lookup](const char* name) {
    const char* v = lookup(name);
    return v != nullptr && *v != '\0';
  };
  const char* term = lookup("TERM");
  const bool plain = set("NO_COLOR") || (term != nullptr && std::string_view(term) == "dumb");
  const char* force = lookup("CLICOLOR_FORCE");
  const bool forced = set("CLICOLOR_FORCE") && std::string_view(force) != "0";
  StreamStyle st;
  st.live = is_terminal && !plain;
  st.keep_colour = st.live || (forced && !plain);
  // Forced: written exactly as for a terminal, only never animated.
  st.keep_cursor = is_terminal || st.keep_colour;
  return st;
}

std::string StripTerminalCodes(std::string_view s, bool colour_only) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\033') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) break;
    const char kind = s[i + 1];
    if (kind == '[') {
      // Parameters and intermediates up to the final byte (@ to ~).
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      if (colour_only && !(j < s.size() && s[j] == 'm')) {
        out.append(s.substr(i, std::min(j + 1, s.size()) - i));
      }
      i = j;
    } else if (colour_only) {
      out += s[i];
    } else if (kind == ']') {
      // Up to BEL or ST (ESC \\).
      size_t j = i + 2;
      while (j < s.size() && s[j] != '\a' && !(s[j] == '\033' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
      i = (j < s.size() && s[j] == '\033') ? j + 1 : j;
    } else {
      i += 1;
    }
  }
  return out;
}

namespace {
const char* processEnv(const char* name) { return std::getenv(name); }
}  // namespace

ProcessTerminal::ProcessTerminal()
    : out_(StyleFor(::isatty(STDOUT_FILENO) == 1, processEnv)),
      err_(StyleFor(::isatty(STDERR_FILENO) == 1, processEnv)) {}

namespace {
void writeStyled(int fd, const StreamStyle& st, std::string_view s) {
  if (st.keep_colour && st.keep_cursor) {
    WriteFd(fd, s);
  } else if (st.keep_cursor) {
    WriteFd(fd, StripTerminalCodes(s, true));
  } else {
    WriteFd(fd, StripTerminalCodes(s));
  }
}
}  // namespace

void ProcessTerminal::PutOut(std::string_view s) { writeStyled(STDOUT_FILENO, out_, s); }

void ProcessTerminal::PutErr(std::string_view s) { writeStyled(STDERR_FILENO, err_, s); }

bool ProcessTerminal::InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool ProcessTerminal::OutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

size_t ProcessTerminal::Width() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

Result<std::optional<char>> ProcessTerminal::ReadByte() {
  char c;
  for (;;) {
    // A question waits for a key, not past an interrupt (SIGTERM, SIGHUP:
    // Ctrl-C itself arrives as a key in raw mode).
    if (InterruptGuard::Received() != 0) return Fail(Error("interrompido"));
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&in, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return std::optional<char>(c);
    if (n == 0) return std::optional<char>();
    if (errno == EINTR) continue;
    return Fail(ErrnoError(errno));
  }
}

Result<std::unique_ptr<Terminal::RawMode>> ProcessTerminal::EnterRawMode() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return Fail(ErrnoError(errno));
  // Armed before the mode changes, so that no moment is left unguarded.
  auto signals = std::make_unique<SignalRestore>(saved);
  termios raw = saved;
  // Keys arrive one by one and are not echoed; Ctrl-C and Ctrl-D arrive as
  // bytes so that the prompt can turn them into errors and restore the mode.
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return Fail(ErrnoError(errno));
  return std::unique_ptr<RawMode>(new TermiosGuard(STDIN_FILENO, saved, std::move(signals)));
}

}  // namespace qor::base
