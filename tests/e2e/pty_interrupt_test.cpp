// Ctrl-C (and SIGTERM) at a terminal end every command the same way: one
// line with what was left done and undone, the exit status of a process
// that signal ended (130 for Ctrl-C), no "Erro:" line, and the terminal's
// mode as it was.

#include <signal.h>
#include <termios.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/terminal.hpp"
#include "host_fixture.hpp"
#include "pty_session.hpp"
#include "stack_fixture.hpp"

namespace qor::testing {
namespace {

bool Restored(const PtySession& s) {
  return (s.LocalFlags() & (ECHO | ICANON)) == static_cast<tcflag_t>(ECHO | ICANON);
}

class PtyInterrupt : public InstallSandboxTest {};

// The wizard, at its first question: the key Ctrl-C (raw mode: a byte) and
// a SIGTERM sent while the question waits both end the install with
// nothing installed and no answers kept.
TEST_F(PtyInterrupt, TheWizardEndsWithOneLineAndTheTerminalRestored) {
  struct Case {
    const char* name;
    int signal;  // 0: the key Ctrl-C
    int exit_code;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", 0, 130, "Interrompido (Ctrl-C): nada foi instalado; as respostas dadas nao foram guardadas\r\n"},
      {"SIGTERM", SIGTERM, 143,
       "Interrompido (SIGTERM): nada foi instalado; as respostas dadas nao foram guardadas\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtySession s(sb_.CommandLine({"--skip-prereqs", "install", "alert-report", "--skip-checks"}));
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.WaitFor("Tag da imagem Docker")) << s.out();
    ASSERT_EQ(s.LocalFlags() & (ECHO | ICANON), 0u) << "the question is not in raw mode";
    if (c.signal == 0) {
      s.Send("v9\x03");
    } else {
      ::kill(s.pid(), c.signal);
    }
    EXPECT_EQ(s.Finish(), c.exit_code) << s.out();
    const std::string out = base::StripTerminalCodes(s.out());
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("Erro:"), std::string::npos) << out;
    EXPECT_EQ(out.find("^C\r\nErro"), std::string::npos) << out;
    EXPECT_TRUE(Restored(s)) << "terminal left raw";
    EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml"));
    EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml.draft")) << "an interrupted wizard keeps no answers";
  }
}

// `start` interrupted while the second stack comes up: the line names the
// stack already started and the one that was not, and the exit status is
// the same as the wizard's.
TEST(PtyInterruptStart, NamesTheStacksStartedAndNot) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  StackSandbox sb;
  sb.Install({"database", "manager"});
  sb.WriteHostFile(ComposeFile("database"), "services:\n  database-db:\n    image: postgres\n", 0640);
  const std::string started = sb.dir() + "/up-started";
  // The database comes up at once; the manager's `up` hangs until the
  // terminal's Ctrl-C reaches it.
  sb.AddFake("docker", R"SH(
if [ "$1" = compose ] && [ "$6" = up ] && [ "$5" = qor-manager ]; then touch ')SH" +
                           started +
                           R"SH('; exec sleep 60; fi
if [ "$1" = compose ] && [ "$6" = ps ] && [ "$5" = qor-database ]; then
  printf 'database-db\trunning\thealthy\t\tdatabase-db\t0\n'
fi
exit 0
)SH");
  PtySession s(sb.CommandLine({"--skip-prereqs", "start"}));
  ASSERT_TRUE(s.started());
  for (int i = 0; i < 1000 && !base::PathExists(started); ++i) ::usleep(10000);
  ASSERT_TRUE(base::PathExists(started)) << s.out();
  s.Send("\x03");  // the terminal sends SIGINT to the program and its children
  EXPECT_EQ(s.Finish(), 130) << s.out();
  const std::string out = base::StripTerminalCodes(s.out());
  EXPECT_NE(out.find("Interrompido (Ctrl-C): iniciadas: database; nao iniciadas: manager\r\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Erro:"), std::string::npos) << out;
  EXPECT_TRUE(Restored(s));
}

}  // namespace
}  // namespace qor::testing
