// What reaches a file or pipe: escape codes only when asked for, never under
// NO_COLOR or TERM=dumb.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

TEST(E2EOutputStyle, EscapeCodesOnlyWhereTheyAreWanted) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool codes;
  };
  const std::vector<Case> cases = {
      {"colours forced", {}, true},
      {"plain pipe", {{"CLICOLOR_FORCE", ""}}, false},
      {"forced but NO_COLOR", {{"NO_COLOR", "1"}}, false},
      {"forced but TERM=dumb", {{"TERM", "dumb"}}, false},
      {"CLICOLOR_FORCE=0", {{"CLICOLOR_FORCE", "0"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.AddFake("docker", "exit 0");
    sb.AddFake("systemctl", "exit 0");
    // The banner is drawn in colour before the menu finds no terminal to ask at.
    auto r = sb.Run({"install"}, "", c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("QOR — Assistente de Instalacao"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("a entrada padrao nao e um terminal"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find('\033') != std::string::npos, c.codes) << r.out;
    if (!c.codes) {
      EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace qor::testing
