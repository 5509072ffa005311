/*
 * Tests the checks made on the host before a command runs, and the handling of a missing or broken
 * Docker. Recorder feeds runGate with checks that only log their names, which shows which ones a
 * command triggers and in what order. Seams gives ensureDocker a fake host where Docker works; a
 * test then scripts failures, marks programs as missing or feeds terminal input, all of it before
 * the call. The results are read from the returned status, the terminal text and the list of
 * programs run.
 */
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cmd/actions.hpp"
#include "cmd/prereqs.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"

namespace qor::cmd {
namespace {

using qor::testing::Failed;
using qor::testing::Ok;

// Checks that record their order and can be told to fail.
struct Recorder {
  std::vector<std::string> ran;
  // Name of the check that should fail. Empty matches no name, so by default they all pass.
  std::string failing;
  // The returned functions hold a pointer to this Recorder, so it must stay alive and in place
  // while they are used. A check logs its name before it fails, which is why a failing check still
  // appears in ran.
  HostChecks checks() {
    auto one = [this](const char* name) {
      return [this, name]() -> Status {
        ran.push_back(name);
        if (failing == name) return Fail(Errorf("{} falhou", name));
        return {};
      };
    };
    // Filled by position, so this order must match the order of the fields in HostChecks.
    return HostChecks{one("root"), one("os"), one("docker"), one("dirs")};
  }
};

// Every command name is tried with and without the skip flag. With the flag the expected list is
// empty for all of them; without it the list depends on the group the name is put in below.
TEST(PrerequisiteGate, SkipMatrix) {
  struct Case {
    std::string name;
    bool skip_flag;
    bool runs;
    bool dirs = true;  // creates the platform's folders
  };
  std::vector<Case> cases;
  for (const char* n : {"version", "help", "generate", "config", "update", "check"}) {
    cases.push_back({n, false, false});
    cases.push_back({n, true, false});
  }
  // "Version" is here on purpose next to real commands: names are compared exactly, so only the
  // lower-case "version" is exempt. A name the gate doesn't single out gets the full set of
  // checks.
  for (const char* n : {"set", "install", "start", "stop", "restart", "upgrade", "backup", "restore", "support",
                        "completion", "bash", "__complete", "Version"}) {
    cases.push_back({n, false, true});
    cases.push_back({n, true, false});
  }
  // Reading commands check the host but create nothing on it.
  for (const char* n : {"status", "logs", "show", "get"}) {
    cases.push_back({n, false, true, false});
    cases.push_back({n, true, false, false});
  }
  for (const auto& c : cases) {
    Recorder r;
    ASSERT_TRUE(runGate({.command = c.name, .skip_prereqs = c.skip_flag}, r.checks()));
    std::vector<std::string> want;
    // The expected order is fixed: for "start" it is root, os, docker, dirs, and for "status" the
    // same without dirs.
    if (c.runs) want = {"root", "os", "docker"};
    if (c.runs && c.dirs) want.push_back("dirs");
    EXPECT_EQ(r.ran, want) << c.name << (c.skip_flag ? " --skip-prereqs" : "");
  }
}

// A command that does not need the engine checks everything but Docker.
TEST(PrerequisiteGate, WithoutTheEngineDockerIsNotChecked) {
  for (const char* n : {"set", "init", "support", "restore", "backup", "apply", "show"}) {
    Recorder r;
    // Makes a Docker check fail the gate if it were run, so success alone already shows that it
    // was left out.
    r.failing = "docker";
    ASSERT_TRUE(runGate({.command = n, .engine = false}, r.checks())) << n;
    std::vector<std::string> want{"root", "os"};
    if (std::string(n) != "show") want.push_back("dirs");
    EXPECT_EQ(r.ran, want) << n;
  }
  // Leaving out the engine drops only the Docker check; a failure in one of the others still stops
  // the command.
  Recorder r;
  r.failing = "root";
  EXPECT_FALSE(runGate({.command = "support", .engine = false}, r.checks()));
}

// Since ran ends with the failing name, no later check was started. With "os" failing, ran holds
// root and os, and docker and dirs are never reached.
TEST(PrerequisiteGate, StopsAtTheFirstErrorAndReturnsItUnchanged) {
  for (const char* failing : {"root", "os", "docker", "dirs"}) {
    Recorder r;
    r.failing = failing;
    auto st = runGate({.command = "start"}, r.checks());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string(failing) + " falhou");
    EXPECT_EQ(r.ran.back(), failing);
  }
}

TEST(PrerequisiteGate, UsesTheSkipOption) {
  qor::testing::FakeContext fc;
  // Docker is marked as missing so that the gate can succeed only by not looking for it; the empty
  // call list shows that no program was run.
  fc.runner.missing.insert("docker");
  EXPECT_TRUE(prerequisiteGate(fc.ctx, {.command = "start", .skip_prereqs = true}));
  EXPECT_TRUE(fc.runner.calls.empty());
  EXPECT_EQ(fc.term.Err(), "");
}

// Docker answers as working unless a test says otherwise; any program a
// test does not name fails it (package managers included).
struct Seams : qor::testing::FakeContext {
  Seams() { runner.Allow({"docker"}); }
  // The programs an installation of Docker runs.
  void AllowInstallation() {
    for (const char* p : {"apt-get", "install", "bash", "yum", "yum-config-manager", "systemctl"}) runner.Allow({p});
  }
  // Docker missing on a host whose os-release holds `os`; its installation may run.
  void DockerMissingOn(const std::string& os) {
    // Points the path at a file in the fake root, so the distribution is the one given by the test
    // and not that of the machine running it.
    ctx.paths.OSRelease = root / "os-release";
    // A failed ASSERT leaves only this method, not the test that called it. That is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(base::WriteFile(ctx.paths.OSRelease, os, 0644));
    runner.missing.insert("docker");
    AllowInstallation();
  }
};

// The exact error when Docker is missing and the offer to install it is not accepted.
const std::string kManual = std::string("Docker eh obrigatorio para executar o qorctl.\nInstale manualmente: ") +
                            platform::kDockerInstallGuideURL;

TEST(EnsureDocker, NothingToDoWhenDockerWorks) {
  Seams s;
  EXPECT_TRUE(ensureDocker(s.ctx));
  EXPECT_EQ(s.term.Err(), "");
  EXPECT_EQ(s.term.Out(), "");
}

TEST(EnsureDocker, MissingComposeIsAnErrorWithoutOffer) {
  Seams s;
  // Only this command fails; the other docker calls keep answering as working, so the missing
  // plugin is the one problem to be found.
  s.runner.On({"docker", "compose", "version"}, Failed(125));
  auto st = ensureDocker(s.ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Docker Compose plugin nao encontrado.\nInstale o plugin docker-compose-plugin pelo gerenciador de "
            "pacotes da sua distro.");
  EXPECT_EQ(s.term.Err(), "\n\033[33m⚠ Docker: instalado, sem docker-compose-plugin\033[0m\n\n");
  for (const auto& l : s.runner.Lines()) EXPECT_FALSE(l.starts_with("apt-get") || l.starts_with("yum")) << l;
}

// The error tells the user which systemctl command to run, and the loop at the end makes sure that
// ensureDocker has not run it itself.
TEST(EnsureDocker, StoppedDaemonIsNotStarted) {
  Seams s;
  s.runner.On({"docker", "info"}, Failed(1));
  auto st = ensureDocker(s.ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Docker esta instalado mas o daemon nao esta rodando.\nExecute: systemctl start docker");
  EXPECT_EQ(s.term.Err(), "\n\033[33m⚠ Docker: instalado, daemon parado\033[0m\n\n");
  for (const auto& l : s.runner.Lines()) EXPECT_FALSE(l.starts_with("systemctl")) << l;
}

TEST(EnsureDocker, ComposeAppearingMeanwhileIsAccepted) {
  Seams s;
  // The answers are used up in order: two failures, then success. The warning is still printed for
  // the earlier failures, but the status returned follows the later answer.
  s.runner.OnSequence({"docker", "compose", "version"}, {Failed(1), Failed(1), Ok()});
  EXPECT_TRUE(ensureDocker(s.ctx));
  EXPECT_EQ(s.term.Err(), "\n\033[33m⚠ Docker: instalado, sem docker-compose-plugin\033[0m\n\n");
}

TEST(EnsureDocker, AnswersThatRefuse) {
  // Anything but a single y or Y as the first word is a refusal, including "yes", "yY" and the
  // Portuguese "s". An empty line, the end of input ("") and a byte outside ASCII count as
  // refusals too.
  for (std::string answer : {"yes\n", "n\n", "\n", "", "s\n", "N\n", "yY\n", "\xff\n"}) {
    Seams s;
    s.runner.missing.insert("docker");
    s.term.Feed(answer);
    auto st = ensureDocker(s.ctx);
    ASSERT_FALSE(st) << answer;
    EXPECT_EQ(st.error().message(), kManual);
    EXPECT_EQ(s.term.Err(),
              "\n\033[33m⚠ Docker: nao instalado\033[0m\n\n"
              "Docker nao foi encontrado no sistema.\n"
              "Deseja instalar o Docker agora? (y/n): ");
    EXPECT_TRUE(s.runner.calls.empty()) << "nothing is installed for answer " << answer;
  }
}

TEST(EnsureDocker, AnswersThatInstall) {
  // Leading blanks are skipped and only the first word counts, so "  Y  please" accepts. The last
  // two answers have no newline: the end of input closes the line just as well.
  for (std::string answer : {"y\n", "Y\n", "  Y  please\n", "\ty", "y"}) {
    Seams s;
    ASSERT_NO_FATAL_FAILURE(s.DockerMissingOn("ID=debian\nVERSION_ID=12\n"));
    s.runner.On({"docker", "--version"}, Ok("Docker version 27.0.1\n"));
    // The extra line is added only after a complete one. Behind "y" without a newline it would
    // join the answer and turn it into another word.
    s.term.Feed(answer.ends_with("\n") ? answer + "next line is not read\n" : answer);
    auto st = ensureDocker(s.ctx);
    ASSERT_TRUE(st) << answer << ": " << st.error().message();
    ASSERT_FALSE(s.runner.Lines().empty());
    EXPECT_EQ(s.runner.Lines().front(), "apt-get update -y");
    EXPECT_EQ(s.runner.Lines().back(), "docker --version");
    EXPECT_TRUE(s.term.Out().starts_with("\n\033[34mInstalando Docker...\033[0m\n  -> Atualizando")) << s.term.Out();
    EXPECT_TRUE(
        s.term.Out().ends_with("  -> Docker instalado: Docker version 27.0.1\n"
                               "\n\033[32m✓ Docker instalado com sucesso!\033[0m\n"))
        << s.term.Out();
    // Only the one line was consumed.
    std::string rest;
    // Two levels are tested because a read can fail, or succeed with no byte at the end of input;
    // either one ends the loop.
    for (auto b = s.term.ReadByte(); b && b->has_value(); b = s.term.ReadByte()) rest += **b;
    if (answer.ends_with("\n")) {
      EXPECT_EQ(rest, "next line is not read\n");
    }
  }
}

// With assume_yes nothing is read: the refusal waiting on the input stays there.
TEST(EnsureDocker, AssumeYesInstallsWithoutReading) {
  Seams s;
  ASSERT_NO_FATAL_FAILURE(s.DockerMissingOn("ID=debian\nVERSION_ID=12\n"));
  s.runner.On({"docker", "--version"}, Ok("Docker version 27.0.1\n"));
  // This answer would refuse the installation if it were read, so success together with the
  // untouched 'n' below shows that the prompt was bypassed.
  s.term.Feed("n\n");
  auto st = ensureDocker(s.ctx, true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(s.term.Err(),
            "\n\033[33m⚠ Docker: nao instalado\033[0m\n\n"
            "Docker nao foi encontrado no sistema.\n"
            "Instalando o Docker sem perguntar (--yes).\n");
  EXPECT_EQ(s.runner.Lines().back(), "docker --version");
  auto b = s.term.ReadByte();
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ(**b, 'n');
}

// An almalinux host installs through yum, and the scripted failure hits the yum-utils step. The
// error is built from the outside in: the general failure, then the step, then the exit status of
// the program.
TEST(EnsureDocker, FailedInstallationIsWrapped) {
  Seams s;
  ASSERT_NO_FATAL_FAILURE(s.DockerMissingOn("ID=almalinux\nVERSION_ID=9\n"));
  s.runner.missing.insert("podman");
  s.runner.On({"yum", "install", "-y", "yum-utils"}, Failed(1));
  s.term.Feed("Y\n");
  auto st = ensureDocker(s.ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "falha na instalacao do Docker: instalando dependencias: exit status 1");
  EXPECT_EQ(s.term.Out().find("sucesso"), std::string::npos);
}

}  // namespace
}  // namespace qor::cmd
