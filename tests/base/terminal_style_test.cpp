// Which escape codes each output stream carries, and how they are taken out.

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/terminal.hpp"

namespace qor::base {
namespace {

std::map<std::string, std::string> g_env;
const char* fakeEnv(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(StreamStyle, FollowsTheTerminalAndTheEnvironment) {
  struct Case {
    const char* name;
    bool tty;
    std::map<std::string, std::string> env;
    bool live, colour, cursor;
  };
  const std::vector<Case> cases = {
      {"terminal", true, {{"TERM", "xterm"}}, true, true, true},
      {"terminal, NO_COLOR", true, {{"NO_COLOR", "1"}}, false, false, true},
      {"terminal, empty NO_COLOR", true, {{"NO_COLOR", ""}}, true, true, true},
      {"terminal, TERM=dumb", true, {{"TERM", "dumb"}}, false, false, true},
      {"pipe", false, {}, false, false, false},
      {"pipe, forced", false, {{"CLICOLOR_FORCE", "1"}}, false, true, true},
      {"pipe, forced with 0", false, {{"CLICOLOR_FORCE", "0"}}, false, false, false},
      {"pipe, forced but NO_COLOR", false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "x"}}, false, false, false},
      {"pipe, forced but dumb", false, {{"CLICOLOR_FORCE", "1"}, {"TERM", "dumb"}}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_env = c.env;
    const StreamStyle st = StyleFor(c.tty, fakeEnv);
    EXPECT_EQ(st.live, c.live);
    EXPECT_EQ(st.keep_colour, c.colour);
    EXPECT_EQ(st.keep_cursor, c.cursor);
  }
  g_env.clear();
}

TEST(StripTerminalCodes, TakesOutEscapesAndKeepsTheText) {
  struct Case {
    std::string in, all, colour_only;
  };
  const std::vector<Case> cases = {
      {"\033[32m✓\033[0m Manager iniciado\n", "✓ Manager iniciado\n", "✓ Manager iniciado\n"},
      {"\r\033[K⠋ Aguardando (5s de 5m0s)", "\r⠋ Aguardando (5s de 5m0s)", "\r\033[K⠋ Aguardando (5s de 5m0s)"},
      {"\033[1;36m── T ──\033[0m", "── T ──", "── T ──"},
      {"\033[2A\033[38;5;196mx", "x", "\033[2Ax"},
      {"a\033]0;title\ab", "ab", "a\033]0;title\ab"},
      {"a\033]8;;http://x\033\\b", "ab", "a\033]8;;http://x\033\\b"},
      {"no codes, tabs\tand ümlauts", "no codes, tabs\tand ümlauts", "no codes, tabs\tand ümlauts"},
      {"cut \033[3", "cut ", "cut \033[3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripTerminalCodes(c.in), c.all);
    EXPECT_EQ(StripTerminalCodes(c.in, true), c.colour_only);
  }
}

// Runs `draw` on a real ProcessTerminal whose standard output is a pipe or a
// pseudo-terminal (raw, so that bytes pass as written, 132 columns wide),
// under the given NO_COLOR, CLICOLOR_FORCE and TERM, and returns what reached
// the other end. The test process's own stdout and environment are put back
// before it returns.
std::string ThroughProcessTerminal(bool tty, const std::map<std::string, std::string>& env,
                                   const std::function<void(ProcessTerminal&)>& draw) {
  int reader = -1;
  int writer = -1;
  if (tty) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 132;
    if (::openpty(&reader, &writer, nullptr, nullptr, &ws) != 0) return "openpty failed";
    termios mode{};
    ::tcgetattr(writer, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(writer, TCSANOW, &mode);
  } else {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    reader = fds[0];
    writer = fds[1];
  }
  const char* kNames[] = {"NO_COLOR", "CLICOLOR_FORCE", "TERM"};
  std::map<std::string, std::optional<std::string>> saved_env;
  for (const char* name : kNames) {
    const char* v = std::getenv(name);
    saved_env[name] = v ? std::optional<std::string>(v) : std::nullopt;
    auto it = env.find(name);
    if (it == env.end()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, it->second.c_str(), 1);
    }
  }
  std::fflush(stdout);
  const int saved_out = ::dup(STDOUT_FILENO);
  ::dup2(writer, STDOUT_FILENO);
  {
    ProcessTerminal term;
    draw(term);
  }
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_out);
  ::close(writer);
  for (const auto& [name, value] : saved_env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Everything written is waiting at the other end; a pty's master reports
  // an error rather than the end once its other side is closed.
  ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(reader);
  return got;
}

// Each meaning has its own look, always written with its codes; the stream
// then keeps them or leaves the plain text.
TEST(TerminalStyle, RolesKeepTheirLookAndEachStreamDecides) {
  struct Role {
    Style style;
    const char* sgr;
  };
  const std::vector<Role> roles = {
      {Style::Success, "32"},   {Style::Warning, "33"}, {Style::Failure, "31"}, {Style::Info, "34"},
      {Style::Heading, "1;36"}, {Style::Accent, "36"},  {Style::Bold, "1"},     {Style::Dim, "2"},
  };
  std::string styled;
  std::string plain;
  for (const auto& r : roles) {
    SCOPED_TRACE(r.sgr);
    const std::string text = fmt::format("texto {}", r.sgr);
    const std::string got = Terminal::Styled(r.style, text);
    EXPECT_EQ(got, fmt::format("\033[{}m{}\033[0m", r.sgr, text));
    styled += got + "\n";
    plain += text + "\n";
  }
  EXPECT_EQ(Terminal::DoneMark(), "\033[32m✓\033[0m");
  EXPECT_EQ(Terminal::FailMark(), "\033[31m✗\033[0m");
  EXPECT_EQ(Terminal::WarnMark(), "\033[33m⚠\033[0m");
  // A line as the commands write it: a mark, a styled word, plain text.
  styled += Terminal::DoneMark() + " " + Terminal::Styled(Style::Warning, "ausente") + " fim\n";
  plain += "✓ ausente fim\n";

  struct Case {
    const char* name;
    bool tty;
    std::map<std::string, std::string> env;
    bool colour;
  };
  const std::vector<Case> cases = {
      {"terminal", true, {{"TERM", "xterm"}}, true},
      {"terminal, NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"terminal, TERM=dumb", true, {{"TERM", "dumb"}}, false},
      {"pipe", false, {{"TERM", "xterm"}}, false},
      {"pipe, CLICOLOR_FORCE", false, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "1"}}, true},
      {"pipe, CLICOLOR_FORCE=0", false, {{"CLICOLOR_FORCE", "0"}}, false},
      {"pipe, CLICOLOR_FORCE and NO_COLOR", false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ThroughProcessTerminal(c.tty, c.env, [&](ProcessTerminal& t) { t.Write(styled); });
    EXPECT_EQ(got, c.colour ? styled : plain);
  }
}

TEST(TerminalStyle, WidthIsTheTerminalsOrTheDefault) {
  size_t on_tty = 0;
  size_t on_pipe = 0;
  ThroughProcessTerminal(true, {}, [&](ProcessTerminal& t) { on_tty = t.Width(); });
  ThroughProcessTerminal(false, {}, [&](ProcessTerminal& t) { on_pipe = t.Width(); });
  EXPECT_EQ(on_tty, 132u);
  EXPECT_EQ(on_pipe, kDefaultWidth);
}

}  // namespace
}  // namespace qor::base
