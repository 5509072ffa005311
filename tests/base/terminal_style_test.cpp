// Which escape codes each output stream carries, and how they are taken out.

#include <map>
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

}  // namespace
}  // namespace qor::base
