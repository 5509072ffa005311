#include "base/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/fd.hpp"

namespace qor::base {

namespace {

// The terminal is best effort: a closed or full stream loses the text.
void WriteFd(int fd, std::string_view s) { (void)WriteAll(fd, s, "terminal"); }

class TermiosGuard : public Terminal::RawMode {
 public:
  TermiosGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TermiosGuard() override { Restore(); }
  void Restore() override {
    if (active_) {
      ::tcsetattr(fd_, TCSAFLUSH, &saved_);
      active_ = false;
    }
  }

 private:
  int fd_;
  termios saved_;
  bool active_ = true;
};

}  // namespace

void ProcessTerminal::Write(std::string_view s) {
  std::lock_guard<std::mutex> lock(mu_);
  WriteFd(STDOUT_FILENO, s);
}

void ProcessTerminal::WriteErr(std::string_view s) {
  std::lock_guard<std::mutex> lock(mu_);
  WriteFd(STDERR_FILENO, s);
}

bool ProcessTerminal::InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool ProcessTerminal::OutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

Result<std::optional<char>> ProcessTerminal::ReadByte() {
  char c;
  for (;;) {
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
  termios raw = saved;
  // Keys arrive one by one and are not echoed; Ctrl-C and Ctrl-D arrive as
  // bytes so that the prompt can turn them into errors and restore the mode.
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return Fail(ErrnoError(errno));
  return std::unique_ptr<RawMode>(new TermiosGuard(STDIN_FILENO, saved));
}

}  // namespace qor::base
