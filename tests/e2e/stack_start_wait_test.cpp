// The manager's health wait of `start` runs for 300 seconds; here it runs on
// a fake clock, in a child process whose /opt is an empty private tmpfs, so
// that nothing of the machine counts as installed.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "fakes/fakes.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

struct ChildReport {
  int exit_code = -1;
  std::string text;
};

// Runs `body` in a forked child with a private, empty /opt; the child's
// report is what `body` returns.
ChildReport InEmptyOpt(const std::string& reportPath, const std::function<std::string()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) ::_exit(12);
    std::string text = body();
    ::_exit(base::WriteFile(reportPath, text, 0600) ? 0 : 13);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildReport r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.text = base::ReadFile(reportPath).value_or("");
  return r;
}

TEST(StartHealthWait, ManagerNotInstalledWaitsItsFullLimitThenSucceeds) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  TempDir dir;
  config::Config cfg = config::NewDefault();
  cfg.Crypt.Key = "k3yForTheTestOnly0123456789abcdef";
  ASSERT_TRUE(base::WriteFile(dir / "qor.yml", config::Marshal(cfg).value(), 0600));

  auto report = InEmptyOpt(dir / "report", [&] {
    FakeRunner runner;
    FakeTerminal term;
    FakeClock clock;
    SeamScope seams(&runner, &term, &clock);
    cmd::Globals().config_path = dir / "qor.yml";
    const auto start = clock.Now();
    auto st = cmd::runStart({});
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
    std::string out = st ? "ok\n" : "error: " + st.error().message() + "\n";
    out += "waited " + std::to_string(waited) + "\n";
    size_t ps = 0, other = 0;
    for (const auto& l : runner.Lines()) {
      (l.find(" -p qor-manager ps --format ") != std::string::npos ? ps : other)++;
    }
    out += "ps " + std::to_string(ps) + " other " + std::to_string(other) + "\n";
    return out + "---\n" + term.Out();
  });
  ASSERT_EQ(report.exit_code, 0) << "child failed to set up: " << report.exit_code;
  auto tick = [](const std::string& m) { return "\033[32m✓\033[0m " + m + "\n"; };
  EXPECT_EQ(report.text,
            "ok\nwaited 300\nps 60 other 0\n---\n" + tick("Database iniciado") + tick("S3 Storage iniciado") +
                tick("Manager iniciado") + tick("Worker Agent iniciado") + tick("Alert Report iniciado") +
                "\033[31m✗\033[0m Aguardando manager ficar healthy...\n" +
                "\n\033[32m✓ Servicos iniciados com sucesso!\033[0m\n"
                "  Use 'qorctl status' para verificar o estado.\n");
}

}  // namespace
}  // namespace qor::testing
