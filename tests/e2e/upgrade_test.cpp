#include <gtest/gtest.h>

#include "stack_fixture.hpp"

namespace qor::testing {
namespace {

#define NEED_SANDBOX() \
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable()

const std::string kDone = "\n\033[32mUpgrade concluido!\033[0m\n";
const std::string kPhases = Tick("Regenerando Docker Compose files...") + Tick("Baixando novas imagens...") +
                            Tick("Parando servicos...") + Tick("Iniciando servicos com novas imagens...");

std::string SavedTag(const StackSandbox& sb) {
  auto cfg = config::Load(sb.HostPath("/opt/qor/etc/qor.yml"));
  return cfg ? cfg->Platform.ImageTag : "<unreadable: " + cfg.error().message() + ">";
}

TEST(E2EUpgrade, VersionIsSavedBeforeAnyStackIsTouched) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager", "worker"});
  // Every docker call notes the tag the configuration file holds at that moment.
  sb.AddFake("docker", "grep image_tag /opt/qor/etc/qor.yml >> " + sb.dir() + "/tags-seen; exit 0");
  auto r = sb.Qor({"upgrade", "--version", "2.0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Tag atualizada para: 2.0\n" + kPhases + kDone);
  EXPECT_EQ(SavedTag(sb), "2.0");
  auto seen = base::ReadFile(sb.dir() + "/tags-seen").value_or("");
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.find("stable"), std::string::npos) << seen;
  // Only the installed stacks, catalogue order, each phase over all of them.
  EXPECT_EQ(sb.ComposeCalls(), (std::vector<std::string>{ComposeCall("manager", "pull"), ComposeCall("worker", "pull"),
                                                         ComposeCall("manager", "down"), ComposeCall("worker", "down"),
                                                         ComposeCall("manager", "up -d --remove-orphans"),
                                                         ComposeCall("worker", "up -d --remove-orphans")}));
  EXPECT_NE(sb.ReadHostFile(ComposeFile("worker")).find("worker-agent:2.0"), std::string::npos);
  // The .env files follow the same configuration as the Compose files.
  EXPECT_NE(sb.ReadHostFile("/etc/zolt/worker-agent/config/.env").find("\nIMAGE_TAG=2.0\n"), std::string::npos);
  EXPECT_NE(sb.ReadHostFile("/etc/zolt/manager/config/.env").find("\nIMAGE_TAG=2.0\n"), std::string::npos);
  EXPECT_FALSE(sb.HostExists("/etc/zolt/s3/config/.env"));
  EXPECT_FALSE(sb.HostExists(ComposeFile("s3")));       // never installed, so not written
  EXPECT_FALSE(sb.HostExists("/opt/qor/etc/traefik"));  // balancer files are not rewritten
  EXPECT_TRUE(sb.Calls("systemctl").empty());           // nor the units
}

TEST(E2EUpgrade, BadStackOrTagChangesNothing) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  const std::string before = sb.ReadHostFile("/opt/qor/etc/qor.yml");
  const std::string compose = sb.ReadHostFile(ComposeFile("manager"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"upgrade", "nosuch", "--version", "3.1"},
            "Erro: stack desconhecida: nosuch\nStacks disponiveis: manager, worker-agent, alert-report, database, "
            "s3\n"},
           {{"upgrade", "--version", "latest\n"},
            "Erro: --version invalida: tag da imagem nao pode conter espacos ou quebras de linha\n"},
           {{"upgrade", "--version", "  "},
            "Erro: --version invalida: tag da imagem nao pode conter espacos ou quebras de linha\n"},
           {{"upgrade", "--version=-x"}, "Erro: --version invalida: tag da imagem nao pode comecar com '-'\n"},
           {{"upgrade", "--version", ".x"}, "Erro: --version invalida: tag da imagem nao pode comecar com '.'\n"},
           {{"upgrade", "--version", std::string(129, '1')},
            "Erro: --version invalida: tag da imagem tem 129 caracteres (maximo 128)\n"},
           {{"upgrade", "--version", "a:b"},
            "Erro: --version invalida: tag da imagem contem caractere invalido (0x3a): use letras, numeros, '_', '.' "
            "e '-'\n"},
       }) {
    auto r = sb.Qor(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(sb.ReadHostFile("/opt/qor/etc/qor.yml"), before);
  EXPECT_EQ(sb.ReadHostFile(ComposeFile("manager")), compose);
  EXPECT_TRUE(sb.Calls("docker").empty());
}

// The registry refuses the new tag: the previous one goes back into the
// configuration and every Compose file, the operator is told, the command
// fails, and no stack was stopped.
TEST(E2EUpgrade, RefusedPullOfTheNewTagPutsThePreviousTagBack) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager", "worker"});
  ASSERT_EQ(sb.Qor({"upgrade"}).exit_code, 0);  // Compose files rendered with the current tag
  const std::string manager_before = sb.ReadHostFile(ComposeFile("manager"));
  const std::string worker_before = sb.ReadHostFile(ComposeFile("worker"));
  ASSERT_NE(worker_before.find("worker-agent:stable"), std::string::npos) << worker_before;
  sb.ClearCalls();
  sb.Answer("worker", "pull", "", 18,
            "manifest for registry.qorvane.io/qorvane/worker-agent:9.9 not found: manifest unknown\n");
  sb.Answer("worker", "config",
            "services:\n  worker-agent:\n    image: registry.qorvane.io/qorvane/worker-agent:9.9\n");

  auto r = sb.Qor({"upgrade", "--version", "9.9"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("Tag atualizada para: 9.9\n")) << r.out;
  EXPECT_NE(r.out.find("Tag stable restaurada na configuracao e nos arquivos Compose"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("Erro: tag 9.9 nao aplicada: imagens da stack worker nao encontradas no registry"))
      << r.err;
  EXPECT_EQ(SavedTag(sb), "stable");
  EXPECT_EQ(sb.ReadHostFile(ComposeFile("manager")), manager_before);
  EXPECT_EQ(sb.ReadHostFile(ComposeFile("worker")), worker_before);
  EXPECT_NE(sb.ReadHostFile("/etc/zolt/worker-agent/config/.env").find("\nIMAGE_TAG=stable\n"), std::string::npos);
  for (const auto& c : sb.ComposeCalls()) {
    EXPECT_EQ(c.find(" down"), std::string::npos) << c;
    EXPECT_EQ(c.find(" up "), std::string::npos) << c;
  }
}

TEST(E2EUpgrade, UnitNameActsOnThatStackOnly) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  auto r = sb.Qor({"upgrade", "qor-worker"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kPhases + kDone);
  EXPECT_EQ(sb.ComposeCalls(), (std::vector<std::string>{ComposeCall("worker", "pull"), ComposeCall("worker", "down"),
                                                         ComposeCall("worker", "up -d --remove-orphans")}));
  EXPECT_EQ(SavedTag(sb), "stable");  // no --version: the file is left alone
}

TEST(E2EUpgrade, RefusedPullWithBuildDirectiveBuildsAndStartsWithoutPulling) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager", "worker"});
  sb.Answer("worker", "pull", "", 1,
            "worker-agent Error pull access denied for registry.qorvane.io/qorvane/worker-agent\n");
  sb.Answer("worker", "config", "services:\n  worker-agent:\n    build:\n      context: /srv/worker\n");
  auto r = sb.Qor({"upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Tick("Regenerando Docker Compose files...") +
                       Cross("Pull falhou para worker — imagem nao encontrada no registry") +
                       Tick("Construindo imagens localmente para worker (isso pode demorar)...") +
                       Tick("Parando servicos...") + Tick("Iniciando servicos com novas imagens...") + kDone);
  EXPECT_EQ(sb.ComposeCalls(),
            (std::vector<std::string>{ComposeCall("manager", "pull"), ComposeCall("worker", "pull"),
                                      ComposeCall("worker", "config --services"), ComposeCall("worker", "config"),
                                      ComposeCall("worker", "build"), ComposeCall("manager", "down"),
                                      ComposeCall("worker", "down"), ComposeCall("manager", "up -d --remove-orphans"),
                                      ComposeCall("worker", "up -d --remove-orphans --pull never")}));
}

TEST(E2EUpgrade, RefusedPullWithoutBuildDirectiveStopsBeforeStoppingStacks) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager", "worker"});
  sb.Answer("manager", "pull", "", 18,
            "manifest for registry.qorvane.io/qorvane/manager-api:9.9 not found: manifest unknown\n");
  sb.Answer("manager", "config", "services:\n  manager-api:\n    image: registry.qorvane.io/qorvane/manager-api:9.9\n");
  auto r = sb.Qor({"upgrade"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Tick("Regenerando Docker Compose files...") +
                       Cross("Pull falhou para manager — imagem nao encontrada no registry") +
                       Cross("Construindo imagens localmente para manager (isso pode demorar)..."));
  EXPECT_EQ(r.err,
            "Erro: imagens da stack manager nao encontradas no registry e o compose nao possui diretiva 'build:' "
            "para construcao local. Verifique se voce tem acesso ao registry (docker login) ou se os arquivos "
            "compose possuem contexto de build configurado\n");
  for (const auto& c : sb.ComposeCalls()) {
    EXPECT_EQ(c.find(" down"), std::string::npos) << c;
    EXPECT_EQ(c.find(" up "), std::string::npos) << c;
  }
}

TEST(E2EUpgrade, OtherPullFailureEndsTheCommand) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"worker"});
  sb.Answer("worker", "pull", "", 1, "net/http: TLS handshake timeout\n");
  auto r = sb.Qor({"upgrade", "worker"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Tick("Regenerando Docker Compose files...") + Cross("Baixando novas imagens..."));
  EXPECT_EQ(r.err, "Erro: pull worker: docker compose pull: net/http: TLS handshake timeout: exit status 1\n");
}

TEST(E2EUpgrade, NeverInstallsAStack) {
  NEED_SANDBOX();
  StackSandbox sb;
  auto none = sb.Qor({"upgrade"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Erro: nenhuma stack instalada para atualizar (use 'qorctl install')\n");
  auto one = sb.Qor({"upgrade", "alert-report"});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.err, "Erro: stack alert-report nao esta instalada (use 'qorctl install')\n");
  EXPECT_TRUE(sb.Calls("docker").empty());
  EXPECT_FALSE(sb.HostExists(ComposeFile("alert-report")));
}

}  // namespace
}  // namespace qor::testing
